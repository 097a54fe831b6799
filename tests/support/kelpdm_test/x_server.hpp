// A real X server for one test (Xvfb, or Xorg with the dummy driver on a virtual terminal), on
// a display that is free on the host, ended by its pid when the test ends; and the console's
// active virtual terminal, put back afterwards.
#pragma once

#include <fcntl.h>
#include <linux/vt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelpdm::test {

// No lock file and no listening abstract socket: other X servers of the host (other tests,
// other users) use neither. Abstract sockets are not private to a mount namespace, so both
// are checked.
inline bool display_free(int number) {
    if (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) return false;
    std::ifstream unix_sockets("/proc/net/unix");
    const std::string wanted = "@/tmp/.X11-unix/X" + std::to_string(number);
    for (std::string line; std::getline(unix_sockets, line);) {
        if (line.size() >= wanted.size() &&
            line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0)
            return false;
    }
    return true;
}

class XServer {
  public:
    // `program` on the first free display from `first_display` with `args`; returns once the
    // server accepts connections (it reports its display through -displayfd). A server that
    // loses a race for its display is tried again on the next free one; one that fails for
    // another reason ends the attempt (its output is in `log_path`).
    static XServer start(const std::string& program, const std::vector<std::string>& args,
                         int first_display = 60, const std::string& log_path = "/dev/null") {
        for (int display = first_display; display < first_display + 200; ++display) {
            if (!display_free(display)) continue;
            XServer server;
            if (server.launch(program, display, args, log_path)) return server;
            if (display_free(display))
                throw std::runtime_error(program + " did not start on :" + std::to_string(display) +
                                         " (see " + log_path + ")");
        }
        throw std::runtime_error("no free X display for " + program);
    }

    // `extra`: more arguments, such as {"-extension", "MIT-SHM"} for a server without it.
    static XServer xvfb(int width, int height, int depth = 24,
                        const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{
            "-screen",
            "0",
            std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
            "-noreset",
            "-nolisten",
            "tcp"};
        args.insert(args.end(), extra.begin(), extra.end());
        return start("/usr/bin/Xvfb", args);
    }

    XServer(XServer&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}
    XServer& operator=(XServer&&) = delete;
    ~XServer() { stop(); }

    // ":N"
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

    // SIGTERM, up to five seconds for it to end, then SIGKILL; reaped either way.
    void stop() noexcept {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

  private:
    XServer() = default;

    bool launch(const std::string& program, int display, const std::vector<std::string>& args,
                const std::string& log_path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        std::vector<std::string> words{program, ":" + std::to_string(display)};
        words.insert(words.end(), args.begin(), args.end());
        words.push_back("-displayfd");
        words.push_back("3");
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // Only async-signal-safe calls until exec: the test process may have threads.
            const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            ::dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            // The server's own process group, so a terminal's signals do not reach it.
            ::setpgid(0, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        pid_ = pid;
        display_ = ":" + std::to_string(display);

        // Ready once it writes its display number; it closes the pipe when it fails instead.
        std::string reported;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[16];
            const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
            if (n <= 0) break;
            reported.append(buffer, static_cast<std::size_t>(n));
            if (reported.find('\n') != std::string::npos) break;
        }
        ::close(ready[0]);
        if (reported.find('\n') != std::string::npos) return true;
        stop();
        return false;
    }

    pid_t pid_ = -1;
    std::string display_;
};

// The console's active virtual terminal, switched back to when this ends. `available()` is
// false where the machine has no virtual terminals (no /dev/tty0, or VT_OPENQRY fails), with
// the reason in `why()`.
class Console {
  public:
    Console() {
        fd_ = ::open("/dev/tty0", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) {
            why_ = "no /dev/tty0";
            return;
        }
        vt_stat state{};
        if (::ioctl(fd_, VT_GETSTATE, &state) != 0) {
            why_ = "VT_GETSTATE fails on /dev/tty0";
            return;
        }
        active_ = state.v_active;
        int free_vt = -1;
        if (::ioctl(fd_, VT_OPENQRY, &free_vt) != 0 || free_vt <= 0) {
            why_ = "VT_OPENQRY fails: no free virtual terminal";
            return;
        }
        free_vt_ = free_vt;
    }
    ~Console() {
        if (fd_ < 0) return;
        if (active_ > 0 && current() != active_) {
            ::ioctl(fd_, VT_ACTIVATE, active_);
            ::ioctl(fd_, VT_WAITACTIVE, active_);
        }
        ::close(fd_);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool available() const { return free_vt_ > 0; }
    const std::string& why() const { return why_; }
    int free_vt() const { return free_vt_; }
    int active() const { return active_; }
    int current() const {
        vt_stat state{};
        return ::ioctl(fd_, VT_GETSTATE, &state) == 0 ? state.v_active : -1;
    }

  private:
    int fd_ = -1;
    int active_ = 0;
    int free_vt_ = 0;
    std::string why_;
};

}  // namespace kelpdm::test
