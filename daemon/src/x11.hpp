// The X server the daemon runs on its terminal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "xauth.hpp"

namespace kelpdmd::x11 {

inline constexpr const char* kXorgPath = "/usr/bin/Xorg";
// Root-only directory (0700) for the servers' authority files.
inline constexpr const char* kAuthorityDir = "/run/kelpdm/xauth";

// ":0" to ":9", the first that nobody holds: no lock file "<lock_dir>/.X<n>-lock" can be found,
// and no socket of its own, neither the file "<lock_dir>/.X11-unix/X<n>" nor the abstract name
// "@<lock_dir>/.X11-unix/X<n>" (as /proc/net/unix lists the bound ones); throws kelpdm::Error.
std::string find_available_x_display(const std::filesystem::path& lock_dir = "/tmp");

// The descriptor on which the server reports its readiness (the display number and a newline,
// written once it serves clients).
inline constexpr int kReadyFd = 3;

// The X server's arguments after the program: display, "vt<n>", ..., "-auth", authority file,
// "-displayfd", the readiness descriptor.
std::vector<std::string> xorg_arguments(const std::string& display, std::uint32_t vt,
                                        const std::filesystem::path& authority);

struct XServerOptions {
    std::string program = kXorgPath;
    std::filesystem::path authority_dir = kAuthorityDir;
    std::vector<std::string> extra_args;  // tests only (e.g. -config for the dummy driver)
    // Where the server's standard error goes: the daemon's own, or -1 to discard it. It is
    // taken off its pipe by a thread for as long as the server runs.
    int stderr_sink = 2;
};

class XServer {
  public:
    // Starts the server with a fresh cookie and waits until the server itself reports that
    // it serves clients (at most 10 s); throws kelpdm::Error.
    static XServer start(const std::string& display, std::uint32_t vt,
                         const XServerOptions& options = {});

    XServer(XServer&&) noexcept;
    XServer& operator=(XServer&&) = delete;
    XServer(const XServer&) = delete;
    // Stops the server (logging a failure) unless `stop` was called, ends the drain of its
    // standard error and removes its authority file.
    ~XServer();

    const std::string& display() const noexcept { return display_; }
    std::uint32_t vt() const noexcept { return vt_; }
    pid_t pid() const noexcept { return child_.pid(); }
    const xauth::Cookie& cookie() const noexcept { return cookie_; }
    const std::filesystem::path& authority() const noexcept { return authority_; }

    bool is_running();
    void stop();

  private:
    XServer(std::string display, std::uint32_t vt, ChildProcess child, xauth::Cookie cookie,
            std::filesystem::path authority);
    void start_drain(int sink);
    void wait_ready(const kelpdm::UniqueFd& report);

    std::string display_;
    std::uint32_t vt_;
    ChildProcess child_;
    xauth::Cookie cookie_;
    std::filesystem::path authority_;
    kelpdm::UniqueFd drain_wake_;  // an eventfd that tells the drain to finish
    std::thread stderr_drain_;
    bool stopped_ = false;
};

}  // namespace kelpdmd::x11
