// The greeter program, run on the display under its own account.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "child.hpp"
#include "xauth.hpp"

namespace kelpdmd::greeter {

inline constexpr const char* kGreeterAccount = "kelpdm";
// Where the greeter's copy of the X cookie goes: a directory of root's, in which only the file
// itself is the greeter account's.
inline constexpr const char* kGreeterAuthorityDir = "/run/kelpdm/greeter";

struct GreeterOptions {
    std::string account = kGreeterAccount;
    std::filesystem::path authority_dir = kGreeterAuthorityDir;
};

// Ends every process that runs as `uid` (a greeter's account, never root nor the daemon's own),
// until no process of the account is left but zombies: the daemon sends SIGKILL through a
// pidfd to each one it finds in /proc, and a short child takes the account's identity, with no
// capability left, and sends SIGKILL to every process it may signal. Whatever the account's
// processes do, it ends within about 2 s; processes still there then are an error. Throws
// kelpdm::Error.
void end_processes_of(uid_t uid, gid_t gid);

// Looks the greeter's account and its groups up once, for nothing but the side effect: the
// first look-up loads the name service's modules and reads their databases, which would
// otherwise delay the first greeter. Never throws.
void prepare_account_lookup(const std::string& account) noexcept;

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
    // Kills a greeter that still runs (logging a failure), ends what it left behind and removes
    // its copy of the cookie.
    ~GreeterProcess();

    pid_t pid() const noexcept { return child_.pid(); }
    // Readable once the greeter has exited; the main loop watches it.
    int pidfd() const noexcept { return child_.pidfd(); }

    bool is_running();
    // SIGTERM, 200 ms, SIGKILL to the greeter and its process group, reap; then every process
    // of the greeter's account is ended and the copy of the cookie removed, so that nothing the
    // greeter started outlives it. Throws kelpdm::Error.
    void kill();

  private:
    GreeterProcess(ChildProcess child, std::filesystem::path authority,
                   std::optional<ChildIdentity> account)
        : child_(std::move(child)), authority_(std::move(authority)), account_(account) {}
    // SIGKILL to the greeter's process group, only while the greeter is not reaped: until
    // then its id cannot name another group.
    void kill_group() noexcept;
    // Ends the account's processes and removes the copy; once.
    void end_leftovers();

    ChildProcess child_;
    std::filesystem::path authority_;       // the greeter's copy of the cookie
    std::optional<ChildIdentity> account_;  // absent: the greeter runs as the daemon
    bool ended_ = false;
};

}  // namespace kelpdmd::greeter
