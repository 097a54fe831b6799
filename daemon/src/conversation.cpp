#include "conversation.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kelpdm/log.hpp"
#include "kelpdm/logform.hpp"

// A coroutine that takes arguments by value is called in a statement of its own and awaited
// afterwards: g++ 12 destroys such arguments twice when the call sits inside the co_await.

namespace kelpdmd {

namespace {

constexpr std::string_view kTarget = "kelpdmd";

using kelpdm::Response;
namespace req = kelpdm::request;
namespace resp = kelpdm::response;

Response to_response(kelpdmd::AuthResponse answer) {
    if (auto* prompt = std::get_if<kelpdmd::AuthResponse::Prompt>(&answer.value)) {
        return resp::AuthPrompt{std::move(prompt->prompt), prompt->echo};
    }
    if (auto* failure = std::get_if<kelpdmd::AuthResponse::Failure>(&answer.value)) {
        return resp::AuthError{std::move(failure->message)};
    }
    return resp::Success{};
}

RequestOutcome start_session(req::StartSession request, kelpdmd::AuthSession& auth) {
    kelpdm::log::debug(kTarget, "Processing StartSession request");
    auto credentials = auth.take_authenticated();
    if (!credentials) return {resp::Error{"Not authenticated"}, std::nullopt};
    kelpdm::log::info(kTarget, "Session start requested",
                      {{"username", credentials->first},
                       {"cmd", kelpdm::logform::list(request.cmd)},
                       {"session_type", request.session_type}});
    SessionStartInfo info{std::move(credentials->first), std::move(credentials->second),
                          std::move(request.cmd), std::move(request.session_type)};
    kelpdm::log::debug(kTarget, "Created SessionStartInfo", {{"info", log_form(info)}});
    return {resp::Success{}, std::move(info)};
}

struct PowerRequest {
    PowerAction action;
    std::string_view requested;  // the log message
    std::string_view failed;     // the answer's prefix
};

std::optional<PowerRequest> power_request(const kelpdm::Request& request) {
    if (std::holds_alternative<req::Shutdown>(request)) {
        return PowerRequest{PowerAction::Shutdown, "Shutdown requested", "Shutdown failed: "};
    }
    if (std::holds_alternative<req::Reboot>(request)) {
        return PowerRequest{PowerAction::Reboot, "Reboot requested", "Reboot failed: "};
    }
    if (std::holds_alternative<req::Suspend>(request)) {
        return PowerRequest{PowerAction::Suspend, "Suspend requested", "Suspend failed: "};
    }
    return std::nullopt;
}

// The greeter hears only the outermost message of a failure, never the D-Bus error below it.
asio::awaitable<Response> execute_power(PowerRequest power, const Services& services) {
    kelpdm::log::info(kTarget, power.requested);
    std::optional<kelpdm::Error> failure;
    try {
        auto call = services.power(power.action, services.pool);
        co_await std::move(call);
    } catch (const kelpdm::Error& error) {
        failure = error;
    }
    if (!failure) co_return resp::Success{};
    co_return resp::Error{std::string(power.failed) + failure->message()};
}

// A list is read on the pool: the password database, the users' pictures in their homes and
// the session directories may be slow file systems, and the daemon's coroutines share one
// thread. The job owns copies of the paths it reads. A list that could not be read is empty,
// as an unreadable file makes it.
template <class Read>
asio::awaitable<std::invoke_result_t<Read&>> read_list(BlockingPool& pool, Read read) {
    auto job = pool.run(std::move(read));
    auto result = co_await std::move(job);
    if (!result.is_ok()) co_return std::invoke_result_t<Read&>{};
    co_return std::move(result).value();
}

}  // namespace

std::string log_form(const SessionStartInfo& info) {
    return kelpdm::logform::Record("SessionStartInfo")
        .field("username", kelpdm::logform::quoted(info.username))
        .field("password", kelpdm::logform::kRedacted)
        .field("cmd", kelpdm::logform::list(info.cmd))
        .field("session_type", kelpdm::logform::quoted(info.session_type))
        .str();
}

std::string log_form(const GreeterOutcome& outcome) {
    if (auto* info = std::get_if<SessionStartInfo>(&outcome)) {
        return "Ok(Some(" + log_form(*info) + "))";
    }
    if (auto* error = std::get_if<kelpdm::Error>(&outcome)) {
        return "Err(" + kelpdm::logform::quoted(error->message()) + ")";
    }
    return "Ok(None)";
}

asio::awaitable<RequestOutcome> handle_greeter_request(kelpdm::Request request,
                                                       kelpdmd::AuthSession& auth,
                                                       const Services& services) {
    if (auto* create = std::get_if<req::CreateSession>(&request)) {
        co_return RequestOutcome{to_response(auth.create_session(create->username)), {}};
    }
    if (auto* authenticate = std::get_if<req::Authenticate>(&request)) {
        auto check = auth.authenticate(std::move(authenticate->response));
        auto answer = co_await std::move(check);
        co_return RequestOutcome{to_response(std::move(answer)), {}};
    }
    if (auto* start = std::get_if<req::StartSession>(&request)) {
        co_return start_session(std::move(*start), auth);
    }
    if (std::holds_alternative<req::CancelSession>(request)) {
        auth.cancel();
        co_return RequestOutcome{resp::Success{}, {}};
    }
    if (auto power = power_request(request)) {
        // Named first: g++ 12 destroys a co_await result inside a braced initialiser twice.
        Response response = co_await execute_power(*power, services);
        co_return RequestOutcome{std::move(response), {}};
    }
    if (std::holds_alternative<req::ListSessions>(request)) {
        auto reading = read_list(services.pool, [dirs = services.session_dirs] {
            return sessions::list_sessions(dirs);
        });
        auto list = co_await std::move(reading);
        co_return RequestOutcome{resp::Sessions{std::move(list)}, {}};
    }
    auto reading = read_list(services.pool, [passwd = services.passwd,
                                             icons = services.icons_dir] {
        return sessions::list_users(passwd, icons);
    });
    auto list = co_await std::move(reading);
    co_return RequestOutcome{resp::Users{std::move(list)}, {}};
}

namespace {

asio::awaitable<GreeterOutcome> serve_greeter(ClientConnection connection,
                                              const Services& services) {
    kelpdmd::AuthSession auth = services.new_auth_session();
    for (;;) {
        std::optional<kelpdm::Request> request = co_await connection.recv();
        if (!request) co_return std::monostate{};
        auto handling = handle_greeter_request(std::move(*request), auth, services);
        RequestOutcome outcome = co_await std::move(handling);
        // The log form of a list of thousands of users is made only for a log that shows it.
        if (kelpdm::log::enabled(kelpdm::log::Level::Debug, kTarget)) {
            kelpdm::log::debug(kTarget, "Sending response to greeter",
                               {{"response", kelpdm::log_form(outcome.response)},
                                {"has_session_info", outcome.session.has_value()}});
        }
        co_await connection.send(outcome.response);
        if (outcome.session) {
            const SessionStartInfo& info = *outcome.session;
            kelpdm::log::info(kTarget, "Returning session info to main loop",
                              {{"username", info.username},
                               {"cmd", kelpdm::logform::list(info.cmd)},
                               {"session_type", info.session_type}});
            co_return std::move(*outcome.session);  // `connection` closes on the way out
        }
    }
}

}  // namespace

asio::awaitable<GreeterOutcome> handle_greeter_session(Server& server, const Services& services,
                                                       std::atomic<bool>* accepted) {
    std::optional<kelpdm::Error> failure;
    try {
        // The connection counts as taken from the accept on, before its peer check is over.
        ClientConnection connection = co_await server.accept(accepted);
        auto serving = serve_greeter(std::move(connection), services);
        GreeterOutcome outcome = co_await std::move(serving);
        co_return outcome;
    } catch (const kelpdm::Error& error) {
        failure = error;
    }
    co_return std::move(*failure);
}

namespace {

// Waits on `timer` unless this coroutine was cancelled already. A cancel that came while the
// coroutine was not waiting on anything (its last wait had completed, its resumption was still
// queued) finds no wait to end: it is only recorded in the cancellation state, and a wait
// started after it would never end.
asio::awaitable<void> wait_unless_cancelled(asio::steady_timer& timer) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
    }
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<ProcessExited> greeter_gone(int pidfd, const Server& server,
                                            const std::atomic<bool>& accepted) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const int watched = pidfd < 0 ? -1 : ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (watched >= 0) {
        asio::posix::stream_descriptor watch(executor, watched);
        co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        // Whatever the greeter connected lies in the backlog by now (or was taken already),
        // behind at most a full backlog of others, which the accept takes in order and judges
        // at once: once the backlog is empty, or a backlog's worth has been taken since the
        // exit, every connection of the greeter has been judged, and an admitted one has set
        // `accepted`. Refused peers that keep connecting cannot hold the watch up beyond that.
        const std::uint64_t taken_at_exit = server.connections_taken();
        for (;;) {
            if (accepted.load()) break;
            if (!server.connection_pending() ||
                server.connections_taken() - taken_at_exit >= server.backlog_capacity()) {
                co_return ProcessExited{};
            }
            timer.expires_after(std::chrono::milliseconds(5));
            co_await wait_unless_cancelled(timer);
        }
    }
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await wait_unless_cancelled(timer);
    co_return ProcessExited{};
}

}  // namespace kelpdmd
