// What the tests of the X server, the terminals and the greeter share: free display numbers,
// the console's state, and small programs written into a test's directory.
#pragma once

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "kelpdm/fd.hpp"
#include "kelpdm_test/temp_dir.hpp"

namespace kelpdmd::testing {

// Whether the abstract name of display `n` is bound (those are not private to a mount
// namespace): an X server that chooses its display passes over such a one.
inline bool abstract_bound(int n) {
    std::ifstream unix_sockets("/proc/net/unix");
    const std::string wanted = "@/tmp/.X11-unix/X" + std::to_string(n);
    for (std::string line; std::getline(unix_sockets, line);) {
        if (line.size() >= wanted.size() &&
            line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
            return true;
        }
    }
    return false;
}

// Whether display `n` is taken on the host: a lock file, or a bound abstract socket.
inline bool display_taken(int n) {
    return std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") || abstract_bound(n);
}

// A display number free on the host, from a random start so that parallel tests rarely meet.
inline std::string free_display() {
    std::random_device random;
    const int start = 100 + static_cast<int>(random() % 400);
    for (int k = 0; k < 400; ++k) {
        const int n = 100 + (start - 100 + k) % 400;
        if (!display_taken(n)) return ":" + std::to_string(n);
    }
    return ":499";
}

// The active terminal, or nullopt when the machine has no console to ask.
inline std::optional<unsigned> active_vt() {
    kelpdm::UniqueFd fd(::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC));
    vt_stat state{};
    if (!fd || ::ioctl(fd.get(), VT_GETSTATE, &state) != 0) return std::nullopt;
    return state.v_active;
}

// Why tests that need a virtual terminal cannot run here, or empty when they can.
inline std::string console_unavailable() {
    kelpdm::UniqueFd fd(::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) return "no /dev/tty0: " + std::string(std::strerror(errno));
    int n = 0;
    if (::ioctl(fd.get(), VT_OPENQRY, &n) != 0) {
        return "VT_OPENQRY failed: " + std::string(std::strerror(errno));
    }
    if (n < 1) return "no free virtual terminal";
    return {};
}

// Puts the console back on the terminal that was active when the test began.
class RestoreConsole {
  public:
    RestoreConsole() : vt_(active_vt()) {}
    ~RestoreConsole() {
        if (!vt_) return;
        kelpdm::UniqueFd fd(::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (fd && ::ioctl(fd.get(), VT_ACTIVATE, *vt_) == 0) {
            ::ioctl(fd.get(), VT_WAITACTIVE, *vt_);
        }
    }
    RestoreConsole(const RestoreConsole&) = delete;
    RestoreConsole& operator=(const RestoreConsole&) = delete;
    std::optional<unsigned> vt() const { return vt_; }

  private:
    std::optional<unsigned> vt_;
};

// An executable shell script `name` in `dir`.
inline std::filesystem::path write_script(const kelpdm::test::TempDir& dir, const std::string& name,
                                          const std::string& body) {
    const auto path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// A field of /proc/PID/status without its surrounding blanks, such as "SigBlk".
inline std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            return value;
        }
    }
    return "<missing>";
}

// Exited but not yet reaped (a zombie); does not reap it.
inline bool exited_unreaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// No such process any more (reaped).
inline bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Polls `done` every 10 ms for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kelpdmd::testing
