#include "runtime.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "args.hpp"
#include "config.hpp"
#include "conversation.hpp"
#include "display_manager.hpp"
#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"
#include "test_mode.hpp"

namespace kelpdmd {

namespace {

constexpr std::string_view kTarget = "kelpdmd";

// The parser's own verdict, printed where it belongs: help to standard output, errors to
// standard error.
int report_args_exit(const ArgsExit& exit) {
    std::FILE* stream = exit.status == 0 ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    return exit.status;
}

asio::awaitable<void> run_mode(Runtime& runtime, const Args& args, Config config) {
    auto services = std::make_shared<const Services>(runtime.pool());
    // Called apart from the co_await: g++ 12 destroys by-value arguments there twice.
    if (args.test_mode) {
        auto mode = run_test_mode(std::move(config), runtime, std::move(services));
        co_await std::move(mode);
    } else {
        auto mode = run_display_manager(args, std::move(config), runtime, std::move(services));
        co_await std::move(mode);
    }
}

}  // namespace

namespace {

asio::signal_set signal_stream(const asio::any_io_executor& executor, int signal) {
    try {
        return asio::signal_set(executor, signal);
    } catch (const std::system_error& error) {
        throw kelpdm::Error::os(error.code().value());
    }
}

}  // namespace

SignalStream::SignalStream(const asio::any_io_executor& executor, int signal)
    : set(signal_stream(executor, signal)) {}

StopSignals::StopSignals(const asio::any_io_executor& executor)
    : sigterm(executor, SIGTERM), sigint(executor, SIGINT) {}

asio::awaitable<int> next_signal(SignalStream& stream) {
    if (const int seen = stream.seen.load()) co_return seen;
    const int signal = co_await stream.set.async_wait(asio::use_awaitable);
    stream.seen.store(signal);
    co_return signal;
}

void report_ready(const Notifier& notifier) {
    try {
        notifier.notify(kReady);
    } catch (const kelpdm::Error& error) {
        kelpdm::log::warn(kTarget, "Failed to notify systemd: " + error.message());
    }
}

void finish_shutdown(const Notifier& notifier, const std::function<void()>& release) {
    try {
        notifier.notify(kStopping);
    } catch (const kelpdm::Error&) {
        // An orderly stop goes on whether or not the service manager heard of it.
    }
    if (release) release();
    kelpdm::log::info(kTarget, "kelpdmd stopped");
}

StopSignals& Runtime::stop_signals() {
    if (!stop_signals_) stop_signals_.emplace(io_.get_executor());
    return *stop_signals_;
}

void ignore_sigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

Runtime::Runtime(Notifier notifier) : notifier_(std::move(notifier)) {}

Runtime::~Runtime() {
    io_.stop();
    pool_.join();
    if (stop_signals_) {
        // Dropping the streams puts the default action back; the signals are blocked first
        // (the pool's threads run with them blocked), and ignored afterwards.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        stop_signals_.reset();
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
    }
}

int Runtime::block_on(asio::awaitable<int> task) {
    int status = 0;
    std::exception_ptr failure;
    // Until the task ends, the loop runs even at a moment when nothing of it is pending.
    auto work = asio::make_work_guard(io_);
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, int result) {
        failure = e;
        status = result;
        io_.stop();
    });
    io_.run();
    if (failure) std::rethrow_exception(failure);
    return status;
}

asio::awaitable<int> main_body(Runtime& runtime, int argc, char** argv) {
    kelpdm::log::init();
    std::vector<std::string> arguments(argv, argv + argc);
    auto parsed = Args::try_parse(arguments);
    if (auto* exit = std::get_if<ArgsExit>(&parsed)) co_return report_args_exit(*exit);
    const Args args = std::get<Args>(std::move(parsed));

    kelpdm::log::info(kTarget, "kelpdmd starting");
    kelpdm::log::debug(kTarget, "Command line arguments", {{"args", log_form(args)}});
    Config config = Config::load();
    kelpdm::log::debug(kTarget, "Loaded configuration", {{"config", log_form(config)}});
    auto mode = run_mode(runtime, args, std::move(config));
    co_await std::move(mode);
    co_return 0;
}

}  // namespace kelpdmd
