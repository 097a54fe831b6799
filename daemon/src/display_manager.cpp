#include "display_manager.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/logform.hpp"
#include "kelpdm/utf8.hpp"
#include "notify.hpp"

// A coroutine that takes arguments by value is called in a statement of its own and awaited
// afterwards: g++ 12 destroys such arguments twice when the call sits inside the co_await.

namespace kelpdmd {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace log = kelpdm::log;
using kelpdm::Error;
using session::UserSession;
using x11::XServer;

constexpr std::string_view kTarget = "kelpdmd";

// The display of an X server the daemon did not start: `--display`, else DISPLAY as it is,
// else ":0".
std::string existing_display(const Args& args) {
    if (args.display) return *args.display;
    const char* value = std::getenv("DISPLAY");
    if (value && kelpdm::is_utf8(value)) return value;
    return ":0";
}

// `--vt`, else the configured terminal (0 meaning terminal 1); only `--vt 0` asks the kernel.
std::uint32_t chosen_vt(const Args& args, const Config& config,
                        const DisplayManagerOptions& options) {
    std::uint32_t vt = args.vt ? *args.vt : (config.general.vt == 0 ? 1 : config.general.vt);
    if (vt == 0) vt = vt::find_unused_vt(options.console);
    return vt;
}

// The X server on `vt`, with the console switched to it; a failed switch stops the new server.
// Without `display` the server takes a free display itself, at every start: a display that
// another account took since the last server (or holds from the first) is passed over, above
// :9 too, and nothing is left for anyone to take between the choice and the server's bind.
XServer start_x_server(const std::optional<std::string>& display, std::uint32_t vt,
                       const DisplayManagerOptions& options) {
    // The login screen reads what is typed on this terminal: whatever a session or a run of
    // the daemon that ended without cleaning up (a crash, SIGKILL, a power cut) left on it,
    // nobody but root may reach it from here on.
    vt::reset_terminal(vt, options.session.tty_prefix);
    XServer server = XServer::start(display, vt, options.xserver);
    vt::switch_to_vt(vt, options.console);
    return server;
}

struct Paused {};

asio::awaitable<Paused> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Paused{};
}

// The session's wait on the pool for blocking work. The job is never cancelled: when a signal
// wins the race it runs on, and the process exit waits for it. `after` runs in the job once
// the session is over, however the phase ended.
asio::awaitable<void> session_end(BlockingPool& pool, UserSession session,
                                  std::function<void()> after = {}) {
    auto job = [session, after = std::move(after)]() {
        try {
            UserSession::wait(session);
        } catch (...) {
            if (after) after();
            throw;
        }
        if (after) after();
    };
    auto waiting = pool.run(std::move(job));
    [[maybe_unused]] auto result = co_await std::move(waiting);
}

// The outcome in a record of its own: raced with `||`, a bare variant would be merged into
// the race's variant.
struct ConversationEnd {
    GreeterOutcome outcome;
};

struct XServerExited {};

// The end of the X server under the greeter (a crash, the OOM killer), seen on its process
// handle as the greeter's end is; without a pidfd, never.
asio::awaitable<XServerExited> x_server_gone(int pidfd) {
    auto executor = co_await asio::this_coro::executor;
    const int watched = pidfd < 0 ? -1 : ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (watched >= 0) {
        asio::posix::stream_descriptor watch(executor, watched);
        co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        co_return XServerExited{};
    }
    asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return XServerExited{};
}

asio::awaitable<ConversationEnd> conversation(Server& server, const Services& services,
                                              std::atomic<bool>& accepted) {
    auto serving = handle_greeter_session(server, services, &accepted);
    // Named first: g++ 12 destroys a co_await result inside a braced initialiser twice.
    GreeterOutcome outcome = co_await std::move(serving);
    co_return ConversationEnd{std::move(outcome)};
}

enum class Stop { None, Term, Int };

class DisplayManager {
  public:
    DisplayManager(Runtime& runtime, std::shared_ptr<const Services> services,
                   DisplayManagerOptions options)
        : runtime_(runtime), services_(std::move(services)), options_(std::move(options)) {}

    asio::awaitable<void> run(Args args, Config config);

  private:
    std::optional<xauth::Cookie> cookie() const {
        if (!xserver_) return std::nullopt;
        return xserver_->cookie();
    }

    // Each phase returns what stopped it, or Stop::None to go on with the next greeter.
    asio::awaitable<Stop> greeter_phase(StopSignals& signals);
    asio::awaitable<Stop> x11_session_phase(StopSignals& signals, SessionStartInfo& info,
                                            std::uint32_t vt);
    asio::awaitable<Stop> wayland_session_phase(StopSignals& signals, SessionStartInfo& info,
                                                std::uint32_t vt);
    void restart_x_server(std::uint32_t vt);
    void renew_x_server(std::uint32_t vt);

    Runtime& runtime_;
    std::shared_ptr<const Services> services_;
    DisplayManagerOptions options_;
    std::optional<std::string> requested_display_;  // `--display`
    std::string display_;                           // the current X server's
    std::string greeter_command_;
    std::optional<XServer> xserver_;
    std::optional<Server> server_;
};

asio::awaitable<void> DisplayManager::run(Args args, Config config) {
    const Notifier& notifier = runtime_.notifier();
    if (args.no_x) {
        display_ = existing_display(args);
        log::info(kTarget, "Using existing X server", {{"display", display_}});
    } else {
        const std::uint32_t vt = chosen_vt(args, config, options_);
        requested_display_ = args.display;
        if (requested_display_) {
            log::info(kTarget, "Starting X server", {{"display", *requested_display_}, {"vt", vt}});
        } else {
            log::info(kTarget, "Starting X server", {{"vt", vt}});
        }
        // Beside the X server's start, which mostly waits: the first greeter then starts as
        // soon as the server serves.
        std::jthread prepare(
            [account = options_.greeter.account] { greeter::prepare_account_lookup(account); });
        restart_x_server(vt);
    }
    auto executor = co_await asio::this_coro::executor;
    server_.emplace(Server::bind(executor, options_.socket_path, options_.greeter_uid));
    report_ready(notifier);
    log::info(kTarget, "kelpdmd ready");
    StopSignals& signals = runtime_.stop_signals();
    greeter_command_ =
        args.greeter ? *args.greeter : kelpdm::utf8_lossy(config.general.greeter.string());

    Stop stop = Stop::None;
    while (stop == Stop::None) stop = co_await greeter_phase(signals);
    // The turn's greeter and session request are gone by now (the phase dropped them).
    finish_shutdown(notifier, [this] { xserver_.reset(); });
}

asio::awaitable<Stop> DisplayManager::greeter_phase(StopSignals& signals) {
    log::info(kTarget, "Starting greeter");
    std::optional<greeter::GreeterProcess> greeter;
    greeter.emplace(
        greeter::GreeterProcess::start(greeter_command_, display_, cookie(), options_.greeter));

    // The race is built apart from its co_await (see the note at the top).
    std::atomic<bool> accepted{false};
    auto race = conversation(*server_, *services_, accepted) || next_signal(signals.sigterm) ||
                next_signal(signals.sigint) || greeter_gone(greeter->pidfd(), *server_, accepted) ||
                x_server_gone(xserver_ ? xserver_->pidfd() : -1);
    auto first = co_await std::move(race);
    if (first.index() == 1 || first.index() == 2) {
        // Abandoned: the conversation's connection is closed; the greeter is killed as it
        // goes out of scope.
        log::info(kTarget, first.index() == 1 ? "Received SIGTERM during greeter"
                                              : "Received SIGINT during greeter");
        greeter.reset();
        co_return first.index() == 1 ? Stop::Term : Stop::Int;
    }
    // A greeter that has gone before it connected would leave the accept waiting for ever:
    // it counts as a failed conversation.
    GreeterOutcome outcome = first.index() == 0
                                 ? std::get<0>(std::move(first)).outcome
                                 : GreeterOutcome(Error("Greeter exited during its conversation"));
    try {
        greeter->kill();
    } catch (const Error& error) {
        log::warn(kTarget, "Failed to kill greeter", {{"error", error.message()}});
        // Something the greeter started may still run and watch the display: no session
        // starts beside it.
        if (std::holds_alternative<SessionStartInfo>(outcome)) outcome = error;
    }
    // A greeter that lost its display ends too, and may end first: its connection closes with
    // the dying server's sockets, before the server can be reaped. After the greeter's kill,
    // which takes its time, a server that has gone is seen here, whatever ended the phase.
    if (xserver_ && !xserver_->is_running()) {
        log::warn(kTarget, "X server exited during greeter", {{"x_display", display_}});
        greeter.reset();
        renew_x_server(xserver_->vt());
        co_return Stop::None;
    }
    log::debug(kTarget, "Greeter session ended, processing result",
               {{"session_result", log_form(outcome)}});

    if (std::holds_alternative<std::monostate>(outcome)) {
        log::info(kTarget, "Greeter disconnected without session, restarting");
        co_return Stop::None;
    }
    if (auto* error = std::get_if<Error>(&outcome)) {
        log::error(kTarget, "Error during greeter session", {{"error", error->message()}});
        // The pause before the next greeter is part of this phase: a signal ends it at once.
        auto paused = pause(options_.error_pause) || next_signal(signals.sigterm) ||
                      next_signal(signals.sigint);
        auto end = co_await std::move(paused);
        if (end.index() == 0) co_return Stop::None;
        log::info(kTarget, end.index() == 1 ? "Received SIGTERM during greeter"
                                            : "Received SIGINT during greeter");
        co_return end.index() == 1 ? Stop::Term : Stop::Int;
    }
    SessionStartInfo info = std::get<SessionStartInfo>(std::move(outcome));
    greeter.reset();
    log::info(kTarget, "Processing session start: " + info.username + " " +
                           kelpdm::logform::list(info.cmd) + " (" + info.session_type + ")");
    const std::uint32_t vt = xserver_ ? xserver_->vt() : 1;
    if (info.session_type == "wayland") co_return co_await wayland_session_phase(signals, info, vt);
    co_return co_await x11_session_phase(signals, info, vt);
}

asio::awaitable<Stop> DisplayManager::x11_session_phase(StopSignals& signals,
                                                        SessionStartInfo& info, std::uint32_t vt) {
    // Every type but "wayland" runs as X11; a failure here is fatal (the greeter is gone).
    const UserSession session =
        UserSession::start(info.username, std::move(info.password), info.cmd, "x11", display_, vt,
                           cookie(), options_.session);
    auto race = session_end(runtime_.pool(), session) || next_signal(signals.sigterm) ||
                next_signal(signals.sigint);
    auto first = co_await std::move(race);
    switch (first.index()) {
        case 0:
            log::info(kTarget, "X11 session ended, restarting greeter");
            renew_x_server(vt);
            co_return Stop::None;
        case 1:
            log::info(kTarget, "Received SIGTERM during session");
            co_return Stop::Term;
        default:
            log::info(kTarget, "Received SIGINT during session");
            co_return Stop::Int;
    }
}

void DisplayManager::restart_x_server(std::uint32_t vt) {
    xserver_.emplace(start_x_server(requested_display_, vt, options_));
    display_ = xserver_->display();
}

// What an X11 session leaves behind (a process that outlived the logout, a client started
// later with the cookie from the user's authority file) must reach neither the next greeter
// nor the next user: each turn gets a server of its own with a cookie of its own.
void DisplayManager::renew_x_server(std::uint32_t vt) {
    if (!xserver_) return;  // an X server of someone else's (--no-x)
    xserver_.reset();
    log::info(kTarget, "Restarting X server for greeter");
    restart_x_server(vt);
}

asio::awaitable<Stop> DisplayManager::wayland_session_phase(StopSignals& signals,
                                                            SessionStartInfo& info,
                                                            std::uint32_t vt) {
    log::info(kTarget, "Wayland session selected, stopping X server",
              {{"username", info.username}, {"cmd", kelpdm::logform::list(info.cmd)}, {"vt", vt}});
    const bool stopped_x = xserver_.has_value();
    if (stopped_x) {
        xserver_.reset();
        log::info(kTarget, "X server stopped");
    }
    // The terminal goes back to root whenever the session is over: before the next X server
    // runs on it, and before the daemon exits when a signal stopped it during the session.
    auto release_terminal = [vt, prefix = options_.session.tty_prefix] {
        try {
            vt::reset_terminal(vt, prefix);
        } catch (const Error& error) {
            log::warn(kTarget, "Failed to give the terminal back", {{"error", error.message()}});
        }
    };
    log::info(kTarget, "Starting Wayland compositor");
    std::optional<UserSession> session;
    try {
        session.emplace(UserSession::start(info.username, std::move(info.password), info.cmd,
                                           "wayland", std::nullopt, vt, std::nullopt,
                                           options_.session));
    } catch (const Error& error) {
        log::error(kTarget, "Failed to start Wayland session", {{"error", error.message()}});
    }
    if (!session) {
        release_terminal();
        if (stopped_x) {
            log::info(kTarget, "Restarting X server after Wayland session failure");
            restart_x_server(vt);
        }
        co_return Stop::None;
    }
    log::info(kTarget, "Wayland session started successfully", {{"pid", session->pid()}});
    auto race = session_end(runtime_.pool(), *session, release_terminal) ||
                next_signal(signals.sigterm) || next_signal(signals.sigint);
    auto first = co_await std::move(race);
    if (first.index() != 0) {
        log::info(kTarget, first.index() == 1 ? "Received SIGTERM during Wayland session"
                                              : "Received SIGINT during Wayland session");
        co_return first.index() == 1 ? Stop::Term : Stop::Int;
    }
    log::info(kTarget, "Wayland session ended");
    if (stopped_x) {
        log::info(kTarget, "Restarting X server for greeter");
        restart_x_server(vt);
    }
    co_return Stop::None;
}

}  // namespace

asio::awaitable<void> run_display_manager(Args args, Config config, Runtime& runtime,
                                          std::shared_ptr<const Services> services,
                                          DisplayManagerOptions options) {
    DisplayManager manager(runtime, std::move(services), std::move(options));
    auto running = manager.run(std::move(args), std::move(config));
    co_await std::move(running);
}

}  // namespace kelpdmd
