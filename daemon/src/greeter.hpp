// The greeter program, run on the display under its own account.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "child.hpp"
#include "xauth.hpp"

namespace kelpdmd::greeter {

inline constexpr const char* kGreeterAccount = "kelpdm";
// Where the greeter's copy of the X cookie goes (a directory the greeter's account owns).
inline constexpr const char* kGreeterAuthorityDir = "/run/kelpdm/greeter";

struct GreeterOptions {
    std::string account = kGreeterAccount;
    std::filesystem::path authority_dir = kGreeterAuthorityDir;
};

class GreeterProcess {
  public:
    // `cookie`: the X server's cookie, written to a copy only the greeter's account can read
    // and named by XAUTHORITY; absent with an X server the daemon did not start.
    static GreeterProcess start(const std::string& command, const std::string& display,
                                const std::optional<xauth::Cookie>& cookie,
                                const GreeterOptions& options = {});

    GreeterProcess(GreeterProcess&&) noexcept;
    GreeterProcess& operator=(GreeterProcess&&) = delete;
    GreeterProcess(const GreeterProcess&) = delete;
    // Kills a greeter that still runs (logging a failure) and removes its copy of the cookie.
    ~GreeterProcess();

    pid_t pid() const noexcept { return child_.pid(); }
    // Readable once the greeter has exited; the main loop watches it.
    int pidfd() const noexcept { return child_.pidfd(); }

    bool is_running();
    // SIGTERM, 200 ms, SIGKILL if still running, reap; throws kelpdm::Error.
    void kill();

  private:
    GreeterProcess(ChildProcess child, std::filesystem::path authority)
        : child_(std::move(child)), authority_(std::move(authority)) {}
    ChildProcess child_;
    std::filesystem::path authority_;  // the greeter's copy of the cookie, removed on drop
};

}  // namespace kelpdmd::greeter
