// The daemon's end of the greeter socket: the listening server and one accepted connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "kelpdm/framing.hpp"
#include "kelpdm/protocol.hpp"

namespace kelpdmd {

inline constexpr const char* kSocketPath = "/run/kelpdm.sock";
// How often a flood of refused peers may write a line.
inline constexpr std::chrono::milliseconds kRefusalLogInterval{10000};

// The user id of the account the greeter runs as, looked up anew at every accept; nullopt when
// the account is missing or cannot be looked up.
using GreeterUidLookup = std::function<std::optional<uid_t>()>;
std::optional<uid_t> lookup_greeter_uid();

class ClientConnection {
  public:
    explicit ClientConnection(asio::local::stream_protocol::socket stream);
    ClientConnection(ClientConnection&&) noexcept = default;
    ClientConnection& operator=(ClientConnection&&) = delete;
    ~ClientConnection();

    // The next request; nullopt at the end of input. Throws kelpdm::Error for a read error,
    // a line that is not UTF-8 or too long, or one that is not a request.
    asio::awaitable<std::optional<kelpdm::Request>> recv();
    // Writes the response and its newline; throws kelpdm::Error.
    asio::awaitable<void> send(const kelpdm::Response& response);

  private:
    asio::local::stream_protocol::socket stream_;
    kelpdm::LineReader reader_{kelpdm::kMaxRequestLine};
};

class Server {
  public:
    // Replaces whatever is at `path` with a listening socket of mode 0666. Throws
    // kelpdm::Error (the system error).
    // Refused peers are logged once, then at most once per `refusal_interval` with their number.
    static Server bind(const asio::any_io_executor& executor, const std::filesystem::path& path,
                       GreeterUidLookup greeter_uid = lookup_greeter_uid,
                       std::chrono::milliseconds refusal_interval = kRefusalLogInterval);
    // The daemon's socket at its fixed path.
    static Server create(const asio::any_io_executor& executor);

    // Moved only before anyone accepts or watches.
    Server(Server&& other) noexcept
        : listener_(std::move(other.listener_)),
          backlog_capacity_(other.backlog_capacity_),
          greeter_uid_(std::move(other.greeter_uid_)),
          refusal_interval_(other.refusal_interval_),
          unlogged_refusals_(other.unlogged_refusals_),
          last_refusal_line_(other.last_refusal_line_) {}
    Server& operator=(Server&&) = delete;

    // The next connection whose peer is root or the greeter's account; refused peers are
    // closed unread. Each connection is judged as soon as it leaves the backlog, without a
    // wait in between, and `taken`, when given, is set as soon as one is admitted: someone on
    // the same thread finds every connection in the backlog, refused or admitted. Throws
    // kelpdm::Error when accepting fails.
    asio::awaitable<ClientConnection> accept(std::atomic<bool>* taken = nullptr);

    // A connection waits in the backlog, not yet accepted.
    bool connection_pending() const;
    // The connections taken from the backlog so far, refused ones included.
    std::uint64_t connections_taken() const noexcept { return taken_; }
    // The most connections the backlog can hold at once.
    std::uint64_t backlog_capacity() const noexcept { return backlog_capacity_; }

  private:
    Server(asio::local::stream_protocol::acceptor listener, std::uint64_t backlog_capacity,
           GreeterUidLookup greeter_uid, std::chrono::milliseconds refusal_interval)
        : listener_(std::move(listener)),
          backlog_capacity_(backlog_capacity),
          greeter_uid_(std::move(greeter_uid)),
          refusal_interval_(refusal_interval) {}

    bool admitted(int fd);
    // Whether this refusal gets a line: the first does, then one per interval. `count`: the
    // refusals that line stands for, this one included.
    bool refusal_line_due(unsigned long& count);

    asio::local::stream_protocol::acceptor listener_;
    std::uint64_t backlog_capacity_;
    GreeterUidLookup greeter_uid_;
    std::chrono::milliseconds refusal_interval_;
    std::uint64_t taken_ = 0;
    // Refusals since the last line about them, and when that line was written.
    unsigned long unlogged_refusals_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_refusal_line_;
};

}  // namespace kelpdmd
