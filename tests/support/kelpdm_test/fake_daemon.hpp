// The daemon's end of a greeter connection, scripted by a test: a Client over a socketpair
// whose other end a thread of the test reads and answers.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelpdm/client.hpp"
#include "kelpdm/fd.hpp"
#include "kelpdm/framing.hpp"

namespace kelpdm::test {

// The daemon's end: reads request lines and answers as the test says.
class FakeDaemon {
  public:
    explicit FakeDaemon(int fd) : fd_(fd) {}

    // The next request line with its newline; "" once the client has closed its end.
    std::string read_line() {
        for (;;) {
            if (auto line = reader_.next_line()) return *line;
            std::span<char> space = reader_.space();
            ssize_t n = ::read(fd_.get(), space.data(), space.size());
            if (n < 0) return "";
            reader_.commit(std::size_t(n));
        }
    }
    // True when the client has sent bytes that were not asked for yet.
    bool more_pending(int timeout_ms = 20) {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
    }
    void answer(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the client has gone; its side of the test reports
            bytes.remove_prefix(std::size_t(n));
        }
    }
    void close() { fd_.reset(); }

  private:
    UniqueFd fd_;
    LineReader reader_;
};

// A client over a socketpair with the daemon's part running on its own thread.
// The client goes first when a test ends, so a daemon part still writing or reading sees the
// stream end instead of waiting for ever.
struct Conversation {
    std::jthread daemon;
    std::unique_ptr<Client> client;

    explicit Conversation(std::function<void(FakeDaemon&)> script) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        client = std::make_unique<Client>(UniqueFd(fds[0]));
        daemon = std::jthread([fd = fds[1], script = std::move(script)] {
            FakeDaemon d(fd);
            script(d);
        });
    }
};

}  // namespace kelpdm::test
