// The process around the daemon's main body: the asynchronous run time with its blocking pool,
// and the body that reads the command line and configuration and runs a mode.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "blocking.hpp"
#include "notify.hpp"

namespace kelpdmd {

// SIGPIPE ignored: a write to a peer that has gone is an error for the writer, never the end
// of the daemon.
void ignore_sigpipe();

// One stop signal's stream. A wait that received the signal may still lose a race to another
// branch that completed first, and its result is then dropped: `seen` keeps the signal's
// number, so every later wait ends at once (any of these signals ends the run).
struct SignalStream {
    SignalStream(const asio::any_io_executor& executor, int signal);
    asio::signal_set set;
    std::atomic<int> seen{0};
};

// The SIGTERM and SIGINT streams of a mode.
struct StopSignals {
    // SIGTERM first, then SIGINT; throws kelpdm::Error (the system error).
    explicit StopSignals(const asio::any_io_executor& executor);
    SignalStream sigterm;
    SignalStream sigint;
};

// The daemon's coroutines run one at a time, on the thread that calls block_on: the phases race
// their branches with `||`, and a branch that wins cancels the others from where it completed;
// asio's cancellation slots are not thread-safe, so no two of a run's coroutines may ever run
// at the same time. Blocking work goes to the pool, whose results come back through channels.
class Runtime {
  public:
    // Throws std::system_error when the reactor cannot be set up. `notifier` is taken from the
    // environment before the run time exists: the environment changes only while the process
    // has a single thread, which lets forked children use it freely.
    explicit Runtime(Notifier notifier = Notifier(std::nullopt));
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Waits for every job of the blocking pool to end; pending tasks are dropped afterwards,
    // which closes their connections. Once a mode has taken the stop signals, they stay
    // handled through all of this and are ignored afterwards: a second SIGTERM during the
    // teardown changes nothing.
    ~Runtime();

    asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
    kelpdmd::BlockingPool& pool() noexcept { return pool_; }
    // The service manager's notification socket, as the process found it.
    const Notifier& notifier() const noexcept { return notifier_; }

    // The mode's signal streams, created at the first call (until then SIGTERM and SIGINT
    // keep their default action); they stay with the run time until the process ends, so that
    // the signals never fall back to their default action during the shutdown. Throws
    // kelpdm::Error.
    StopSignals& stop_signals();

    // Runs `task` and every coroutine it starts on the calling thread until `task` ends;
    // rethrows what the task threw. Call once.
    int block_on(asio::awaitable<int> task);

  private:
    Notifier notifier_;
    asio::io_context io_;
    kelpdmd::BlockingPool pool_;  // after io_: destroyed first, as its jobs post into io_
    std::optional<StopSignals> stop_signals_;  // after io_: destroyed before it
};

// Logging, command line, configuration and the chosen mode. Returns the exit status of a
// command line that asks for none of the modes (help, parse error); throws kelpdm::Error.
asio::awaitable<int> main_body(Runtime& runtime, int argc, char** argv);

// What SIGTERM or SIGINT a stop-signal wait saw.
asio::awaitable<int> next_signal(SignalStream& stream);

// "READY=1" once the socket listens; a failure is a warning and the start-up goes on.
void report_ready(const Notifier& notifier);

// The end of an orderly shutdown, the same in both modes: "STOPPING=1" (a failure is
// ignored), then `release` (what the mode stops last, such as its X server), then "kelpdmd
// stopped".
void finish_shutdown(const Notifier& notifier, const std::function<void()>& release = {});

}  // namespace kelpdmd
