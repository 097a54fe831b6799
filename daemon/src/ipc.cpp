/*
 * Serves the greeter socket. Server::bind clears the path, binds a nonblocking Unix stream socket
 * with the largest backlog the system reports, opens it to everyone and hands the descriptor to an
 * asio acceptor. Server::accept waits for readability, takes one connection with accept4 and
 * judges its peer by SO_PEERCRED before any other wait. It admits root or the uid the lookup
 * returns, and rate-limits the log lines about the rest. An admitted socket becomes a
 * ClientConnection, whose recv fills a LineReader until a whole line parses into a request, and
 * whose send writes a response as one JSON line.
 */
#include "ipc.hpp"

#include <poll.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "child.hpp"
#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/secret.hpp"

namespace kelpdmd {

namespace {

constexpr std::string_view kTarget = "kelpdmd::ipc";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Errors of the operating system keep their errno, so callers see the system error; any other
// category keeps only its message text.
kelpdm::Error to_error(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
        return kelpdm::Error::os(ec.value());
    }
    return kelpdm::Error(ec.message());
}

[[noreturn]] void throw_os() {
    throw kelpdm::Error::last_os_error();
}

// A stale socket of an earlier run (or anything else there) goes; a directory cannot.
void remove_existing(const std::filesystem::path& path) {
    struct stat st;
    // A failing stat, as for a missing path, is not an error here; anything that exists is
    // unlinked, and unlink failing throws.
    if (::stat(path.c_str(), &st) != 0) return;
    if (::unlink(path.c_str()) != 0) throw_os();
}

void create_parent(const std::filesystem::path& path) {
    std::error_code ec;
    // An existing parent is no error for create_directories; a path without a parent creates
    // nothing and leaves ec clear.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw to_error(ec);
}

// The largest backlog the system allows: listen() clamps to it. Where it cannot be read, the
// C library's idea of it (the kernel's default).
int largest_backlog() {
    int value = 0;
    // The "e" mode opens the file close-on-exec, so forked children do not inherit it.
    std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re");
    if (file) {
        // A file that does not start with a number, or a value of zero or less, falls back to
        // SOMAXCONN below; a read value such as 4096 is used as it is.
        if (std::fscanf(file, "%d", &value) != 1) value = 0;
        std::fclose(file);
    }
    return value > 0 ? value : SOMAXCONN;
}

struct Listening {
    kelpdm::UniqueFd fd;
    int backlog;
};

Listening listen_at(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must keep a terminating zero; addr was zeroed, so the longest accepted path is one
    // byte shorter than sun_path, e.g. 107 bytes where sun_path has 108.
    if (text.size() >= sizeof addr.sun_path) throw kelpdm::Error::os(ENAMETOOLONG);
    std::memcpy(addr.sun_path, text.data(), text.size());

    // Nonblocking, so that accept4 on it returns EAGAIN rather than blocking when a wakeup finds
    // nothing to take.
    kelpdm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw_os();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_os();
    // Named, so that the backlog's size is known: the kernel clamps it further if need be.
    const int backlog = largest_backlog();
    if (::listen(fd.get(), backlog) != 0) throw_os();
    // Greeters run unprivileged; the peer check, not the file mode, decides who is served.
    if (::chmod(path.c_str(), 0666) != 0) throw_os();
    return {std::move(fd), backlog};
}

// Wipes the referenced string when the scope ends, whether by return or by an exception from
// parsing.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { kelpdm::wipe(text); }
};

asio::awaitable<void> write_whole(asio::local::stream_protocol::socket& stream,
                                  std::string_view data) {
    // as_tuple turns the error into a value instead of an exception, so it goes through to_error
    // like the other errors here.
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(data), kTuple);
    if (ec) throw to_error(ec);
    // async_write completes only when every byte is written or an error occurs, so a short count
    // without an error is reported as a write of zero.
    if (written != data.size()) throw kelpdm::Error(kelpdm::ErrorKind::WriteZero, "write zero");
}

}  // namespace

// The account is looked up by name on each call; an absent account gives nullopt.
std::optional<uid_t> lookup_greeter_uid() {
    const std::optional<Account> account = lookup_account("kelpdm");
    if (!account) return std::nullopt;
    return account->uid;
}

ClientConnection::ClientConnection(asio::local::stream_protocol::socket stream)
    : stream_(std::move(stream)) {}

ClientConnection::~ClientConnection() {
    if (!stream_.is_open()) return;  // moved from
    std::error_code ignored;
    // Shutting down the sending side first lets the peer see the end of input before the
    // descriptor goes; errors are ignored because a destructor cannot report them.
    stream_.shutdown(asio::socket_base::shutdown_send, ignored);
    stream_.close(ignored);
}

asio::awaitable<std::optional<kelpdm::Request>> ClientConnection::recv() {
    for (;;) {
        // Lines already buffered are returned before any read, so a single read that brings two
        // requests serves two calls.
        std::optional<std::string> line = reader_.next_line();
        if (line) {
            // An empty line yields nullopt, as the end of input does.
            if (line->empty()) co_return std::nullopt;
            // The line may hold a password: it goes as soon as it is parsed, also on failure.
            WipeOnExit wipe{*line};
            kelpdm::Request request = kelpdm::parse_request(*line);
            kelpdm::log::debug(kTarget, "Received request",
                               {{"request", kelpdm::log_form(request)}});
            co_return request;
        }
        const std::span<char> space = reader_.space();
        // A full buffer with no whole line could never progress, so this throws rather than
        // looping without reading.
        if (space.empty()) throw kelpdm::Error("line reader has no room to read into");
        auto [ec, n] =
            co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
        // End of input is handed to the reader as a commit of zero bytes rather than thrown; the
        // loop then asks it for a line again.
        if (ec == asio::error::eof) {
            reader_.commit(0);
        } else if (ec) {
            throw to_error(ec);
        } else {
            reader_.commit(n);
        }
    }
}

asio::awaitable<void> ClientConnection::send(const kelpdm::Response& response) {
    std::string json;
    json.reserve(128);
    kelpdm::write_json(json, response);
    // The newline follows as a second write, and it alone ends the response's line.
    co_await write_whole(stream_, json);
    co_await write_whole(stream_, "\n");
    // The check spares building log_form when debug output is off.
    if (kelpdm::log::enabled(kelpdm::log::Level::Debug, kTarget)) {
        kelpdm::log::debug(kTarget, "Sent response", {{"response", kelpdm::log_form(response)}});
    }
}

Server Server::bind(const asio::any_io_executor& executor, const std::filesystem::path& path,
                    GreeterUidLookup greeter_uid, std::chrono::milliseconds refusal_interval) {
    // The old entry goes first, because bind fails on a path that already exists.
    remove_existing(path);
    create_parent(path);
    Listening listening = listen_at(path);
    asio::local::stream_protocol::acceptor listener(executor);
    std::error_code ec;
    listener.assign(asio::local::stream_protocol(), listening.fd.get(), ec);
    if (ec) throw to_error(ec);
    // Released only after assign succeeded: acceptor and UniqueFd would otherwise both close it. A
    // failed assign leaves fd to close the socket as the exception leaves.
    listening.fd.release();
    kelpdm::log::info(kTarget, "IPC server listening on " + path.string());
    // A listening Unix socket queues one connection beyond its backlog.
    const auto capacity = static_cast<std::uint64_t>(listening.backlog) + 1;
    return Server(std::move(listener), capacity, std::move(greeter_uid), refusal_interval);
}

Server Server::create(const asio::any_io_executor& executor) {
    // Uses the default uid lookup and the default refusal interval.
    return bind(executor, kSocketPath);
}

// Every refusal is counted. With a 10 s interval, the first refusal logs count 1, ones at 2 s and
// 5 s log nothing, and one at 11 s logs count 3.
bool Server::refusal_line_due(unsigned long& count) {
    ++unlogged_refusals_;
    const auto now = std::chrono::steady_clock::now();
    // A flood of refused peers must not drown the journal (its rate limit would then drop
    // real warnings such as failed logins).
    if (last_refusal_line_ && now - *last_refusal_line_ < refusal_interval_) return false;
    last_refusal_line_ = now;
    count = std::exchange(unlogged_refusals_, 0);
    return true;
}

bool Server::admitted(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    unsigned long count = 0;
    // SO_PEERCRED gives the credentials the peer had when it connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        // The message is taken at once, before the calls below can change errno.
        const std::string error = kelpdm::Error::last_os_error().message();
        if (!refusal_line_due(count)) return false;
        const char* message = "Refused connection whose peer credentials cannot be read";
        if (count == 1) {
            kelpdm::log::warn(kTarget, message, {{"error", error}});
        } else {
            kelpdm::log::warn(kTarget, message, {{"error", error}, {"refused", count}});
        }
        return false;
    }
    // Root is admitted without a lookup. The greeter's uid is looked up anew for each connection,
    // and an empty lookup function admits root only.
    if (cred.uid == 0) return true;
    const std::optional<uid_t> greeter = greeter_uid_ ? greeter_uid_() : std::nullopt;
    if (greeter && *greeter == cred.uid) return true;
    if (!refusal_line_due(count)) return false;
    const char* message = "Refused connection from unauthorized peer";
    const auto uid = static_cast<unsigned long>(cred.uid);
    if (count == 1) {
        kelpdm::log::warn(kTarget, message, {{"uid", uid}});
    } else {
        // The refusals since the last such line, this one included.
        kelpdm::log::warn(kTarget, message, {{"uid", uid}, {"refused", count}});
    }
    return false;
}

bool Server::connection_pending() const {
    // poll with a zero timeout only checks and never waits; the const_cast is needed because the
    // acceptor's native_handle is not const.
    pollfd pending{const_cast<Server*>(this)->listener_.native_handle(), POLLIN, 0};
    return ::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0;
}

asio::awaitable<ClientConnection> Server::accept(std::atomic<bool>* taken) {
    for (;;) {
        // The wait takes no connection; accept4 below takes it, so that nothing suspends between
        // taking and judging.
        auto [ec] = co_await listener_.async_wait(asio::socket_base::wait_read, kTuple);
        if (ec) throw to_error(ec);
        // From here to the verdict nothing waits: no other coroutine sees the connection
        // between the backlog and its verdict.
        kelpdm::UniqueFd fd(
            ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            // EAGAIN means nothing was left to take and EINTR that a signal interrupted the call;
            // either way the loop waits again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            throw_os();
        }
        // Counted before the verdict, so refused connections appear in connections_taken too.
        ++taken_;
        asio::local::stream_protocol::socket stream(listener_.get_executor());
        // When assign fails, fd still owns the descriptor and closes it as the exception leaves.
        stream.assign(asio::local::stream_protocol(), fd.get(), ec);
        if (ec) throw to_error(ec);
        const int raw = fd.release();
        if (!admitted(raw)) continue;  // `stream` closes it unread
        // Set only for an admitted connection, right after its verdict and before any suspension.
        if (taken) *taken = true;
        kelpdm::log::debug(kTarget, "New greeter connection");
        co_return ClientConnection(std::move(stream));
    }
}

}  // namespace kelpdmd
