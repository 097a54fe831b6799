// Helpers of the socket and conversation tests: a private temporary directory, coroutines run
// to their end on a test-owned io_context, blocking client sockets and captured log lines.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kelpdm/fd.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/temp_dir.hpp"

namespace kelpdmd::testing {

using TempDir = kelpdm::test::TempDir;

// Runs `task` on `io` until it has finished; rethrows what it threw.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.run_one();
    }
    return future.get();
}

inline sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A blocking client connected to the Unix socket at `path`.
inline kelpdm::UniqueFd connect_to(const std::filesystem::path& path) {
    kelpdm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = unix_address(path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

inline void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the peer sends until it closes (or fails).
inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// One line (without its newline), read byte by byte so that nothing after it is taken.
inline std::string read_line(int fd) {
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
}

// Captures every log line at every level while it lives.
using LogCapture = kelpdm::test::LogCapture;

}  // namespace kelpdmd::testing
