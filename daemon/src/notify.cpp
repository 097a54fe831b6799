/*
 * Carries readiness reports to the service manager. take_from_environment reads and clears
 * NOTIFY_SOCKET once. notify then opens a fresh datagram socket on each call, connects it to that
 * path and sends the state and a newline as one datagram.
 */
#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"

namespace kelpdmd {

Notifier Notifier::take_from_environment() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr) return Notifier(std::nullopt);
    std::string address(value);
    ::unsetenv("NOTIFY_SOCKET");
    return Notifier(std::move(address));
}

namespace {

sockaddr_un socket_address(const std::string& path, socklen_t& length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An empty path, or one that leaves no room for the terminating zero, is refused before any
    // socket call.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        throw kelpdm::Error::os(path.empty() ? ENOENT : ENAMETOOLONG);
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The length counts the path and its zero byte; e.g. a 20-byte path gives the offset of
    // sun_path plus 21.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return addr;
}

}  // namespace

void Notifier::notify(std::string_view state) const {
    if (!address_) return;
    std::string datagram(state);
    datagram += '\n';

    kelpdm::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) throw kelpdm::Error::last_os_error();
    socklen_t length = 0;
    const sockaddr_un addr = socket_address(*address_, length);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        throw kelpdm::Error::last_os_error();
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a send interrupted by a
        // signal is retried.
        sent = ::send(socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) throw kelpdm::Error::last_os_error();
    // A datagram is sent whole or not at all, so a shorter count is reported as an error.
    if (static_cast<std::size_t>(sent) != datagram.size()) {
        throw kelpdm::Error(kelpdm::ErrorKind::WriteZero, "incomplete write");
    }
}

}  // namespace kelpdmd
