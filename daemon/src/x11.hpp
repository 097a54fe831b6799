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

// Where X servers keep their lock files ("<dir>/.X<n>-lock").
inline constexpr const char* kLockDir = "/tmp";

// The descriptor on which the server reports its readiness (the display number and a newline,
// written once it serves clients).
inline constexpr int kReadyFd = 3;

// The X server's arguments after the program: the display when one is asked for, "vt<n>", ...,
// "-auth", authority file, "-displayfd", the readiness descriptor. Without a display the
// server itself binds the first display whose sockets nobody holds, in one step that no other
// process can come between, and reports its number.
std::vector<std::string> xorg_arguments(const std::optional<std::string>& display, std::uint32_t vt,
                                        const std::filesystem::path& authority);

struct XServerOptions {
    std::string program = kXorgPath;
    std::filesystem::path authority_dir = kAuthorityDir;
    // Where the lock file of the server's display is written.
    std::filesystem::path lock_dir = kLockDir;
    std::vector<std::string> extra_args;  // tests only (e.g. -config for the dummy driver)
    // Where the server's standard error goes: the daemon's own, or -1 to discard it. It is
    // taken off its pipe by a thread for as long as the server runs.
    int stderr_sink = 2;
};

class XServer {
  public:
    // Starts the server with a fresh cookie and waits until the server itself reports that
    // it serves clients (at most 10 s); throws kelpdm::Error. Without `display` the server
    // takes the first free one (see xorg_arguments), which `display()` then names. A server
    // that reports its readiness makes no lock file for its display, so the handle writes one
    // with the server's pid once the server serves, and removes it once the server has gone.
    static XServer start(const std::optional<std::string>& display, std::uint32_t vt,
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
    // A pidfd of the server (close-on-exec), readable once it has exited; -1 if unavailable.
    int pidfd() const noexcept { return child_.pidfd(); }
    const xauth::Cookie& cookie() const noexcept { return cookie_; }
    const std::filesystem::path& authority() const noexcept { return authority_; }

    bool is_running();
    void stop();

  private:
    XServer(std::string display, std::uint32_t vt, ChildProcess child, xauth::Cookie cookie,
            std::filesystem::path authority);
    void start_drain(int sink);
    // The display number the server reported; `display_` when it was given.
    std::string wait_ready(const kelpdm::UniqueFd& report);
    // The display the server chose, and the clients' authority file under its number.
    void settle_display(const std::string& number, const XServerOptions& options);
    void take_lock(const std::string& number, const std::filesystem::path& lock_dir);
    void release_lock() noexcept;

    std::string display_;
    std::uint32_t vt_;
    ChildProcess child_;
    xauth::Cookie cookie_;
    std::filesystem::path authority_;  // for clients
    // The file the server reads, when it is not `authority_` (a display the server chose).
    std::optional<std::filesystem::path> server_authority_;
    std::optional<std::filesystem::path> lock_;  // the lock file the handle wrote
    kelpdm::UniqueFd drain_wake_;                // an eventfd that tells the drain to finish
    std::thread stderr_drain_;
    bool stopped_ = false;
};

}  // namespace kelpdmd::x11
