// A user's desktop session: started for an authenticated request, waited for until it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelpdm/secret.hpp"
#include "xauth.hpp"

namespace kelpdmd::session {

inline constexpr const char* kSessionWrapper = "/usr/local/bin/kelp-session.sh";

// The eight directories searched for a bare command, which are also the session's PATH.
std::string session_path(const std::string& home);

// The program for `cmd` (empty: the wrapper if it exists, else `shell`), and its arguments.
struct ResolvedCommand {
    std::string program;
    std::vector<std::string> args;
};
ResolvedCommand resolve_command(const std::vector<std::string>& cmd, const std::string& home,
                                const std::string& shell,
                                const std::filesystem::path& wrapper = kSessionWrapper);

struct SessionUser {
    std::string name;
    std::string home;
    std::string shell;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The session's complete environment, in its fixed order (13 entries, 17 for X11 with a
// display).
std::vector<std::string> session_environment(const SessionUser& user,
                                             const std::string& session_type,
                                             const std::optional<std::string>& display,
                                             std::uint32_t vt);

struct StartOptions {
    std::filesystem::path wrapper = kSessionWrapper;
    std::string pam_service = "kelpdm";
    std::filesystem::path tty_prefix = "/dev/tty";
    // Root's directory for the cookie of a session whose home cannot take it.
    std::filesystem::path outside_authority_dir = "/run/kelpdm/user";
};

class UserSession {
  public:
    // Looks the user up, resolves the command, prepares the environment (and, for Wayland,
    // hands the terminal to the user) and forks. The forked child holds the session's PAM
    // transaction (authenticate, account, credentials, open) and forks the session program,
    // which takes the user's groups and identity, moves home and executes; when the program
    // has ended the holder closes the PAM session and ends the way the program ended. For an
    // X11 session `cookie` is merged into ~/.Xauthority by a process of the user's, or, where
    // that fails, given to the session in a file of the user's under `outside_authority_dir`.
    // `password` is wiped when the call returns: the forked child has its own copy. Throws
    // kelpdm::Error.
    static UserSession start(const std::string& username, kelpdm::Secret password,
                             const std::vector<std::string>& cmd, const std::string& session_type,
                             const std::optional<std::string>& display, std::uint32_t vt,
                             const std::optional<xauth::Cookie>& cookie,
                             const StartOptions& options = {});

    const std::string& username() const noexcept { return username_; }
    // The PAM-holding process: it ends only after the program, with the program's status.
    pid_t pid() const noexcept { return pid_; }

    // Blocks until the session has ended (and its PAM session was closed); throws
    // kelpdm::Error "waitpid failed: ...".
    static void wait(UserSession session);

  private:
    UserSession(std::string username, pid_t pid) : username_(std::move(username)), pid_(pid) {}
    std::string username_;
    pid_t pid_;
};

}  // namespace kelpdmd::session
