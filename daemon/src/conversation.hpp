// The daemon's side of a greeter conversation: one request turned into one response, and the
// single connection of one greeter run served until it asks for a session or goes away.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "auth.hpp"
#include "blocking.hpp"
#include "ipc.hpp"
#include "kelpdm/error.hpp"
#include "kelpdm/protocol.hpp"
#include "kelpdm/secret.hpp"
#include "power.hpp"
#include "sessions.hpp"

namespace kelpdmd {

// An accepted `start_session`, handed to whoever starts the session.
struct SessionStartInfo {
    std::string username;
    kelpdm::Secret password;
    std::vector<std::string> cmd;
    std::string session_type;
};

// SessionStartInfo { username: "alice", password: "[REDACTED]", cmd: [..], session_type: ".." }
std::string log_form(const SessionStartInfo& info);

// What serving requests needs beyond the request and the connection's state: the pool for
// blocking work, and where the lists, the password check and the power actions come from.
struct Services {
    using PowerExecutor = std::function<asio::awaitable<void>(PowerAction, kelpdmd::BlockingPool&)>;

    kelpdmd::BlockingPool& pool;
    std::vector<sessions::SessionDir> session_dirs = sessions::default_session_dirs();
    std::filesystem::path passwd = sessions::kPasswdPath;
    std::filesystem::path icons_dir = sessions::kAccountsServiceIcons;
    kelpdmd::AuthSession::Verifier verifier = kelpdmd::AuthSession::pam_verifier();
    PowerExecutor power = power::execute_async;

    kelpdmd::AuthSession new_auth_session() const { return kelpdmd::AuthSession(pool, verifier); }
};

struct RequestOutcome {
    kelpdm::Response response;
    std::optional<SessionStartInfo> session;  // only with an accepted `start_session`
};

// Every failure becomes a response; nothing is thrown.
asio::awaitable<RequestOutcome> handle_greeter_request(kelpdm::Request request,
                                                       kelpdmd::AuthSession& auth,
                                                       const Services& services);

// How a greeter conversation ended: the greeter went away without a session (monostate), it
// asked for a session, or the connection failed. A value, never an exception, so that the
// conversation can be raced against signals.
using GreeterOutcome = std::variant<std::monostate, SessionStartInfo, kelpdm::Error>;

// Ok(None), Ok(Some(SessionStartInfo { .. })), Err("message")
std::string log_form(const GreeterOutcome& outcome);

// Accepts one connection and serves it until the greeter closes it, an accepted
// `start_session` has been answered (the connection is then closed), or it fails.
// `accepted`, when given, is set once the connection has been accepted (see Server::accept).
asio::awaitable<GreeterOutcome> handle_greeter_session(Server& server, const Services& services,
                                                       std::atomic<bool>* accepted = nullptr);

struct ProcessExited {};

// Ends when the greeter behind `pidfd` has gone before its conversation took a connection
// (`accepted`, as handle_greeter_session sets it); never, when there is no pidfd or once a
// connection was taken. A greeter that connected and then exited (Escape, an error) closed its
// connection, so that conversation ends by itself; this counts also for a connection still
// waiting in the backlog when the exit is seen. Connections that the peer check refuses do not
// hold the end up. Runs on the conversation's thread, as every coroutine of the daemon.
asio::awaitable<ProcessExited> greeter_gone(int pidfd, const Server& server,
                                            const std::atomic<bool>& accepted);

}  // namespace kelpdmd
