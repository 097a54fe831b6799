#include "session.hpp"

#include "auth.hpp"
#include "child.hpp"

#include <kelpdm/error.hpp>
#include <kelpdm/fd.hpp>
#include <kelpdm/log.hpp>
#include <kelpdm/logform.hpp>
#include <kelpdm/utf8.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace kelpdmd::session {

using kelpdm::errno_name_text;
using kelpdm::Error;
using kelpdm::os_error_text;
using kelpdm::Secret;
using kelpdm::UniqueFd;
namespace log = kelpdm::log;
namespace logform = kelpdm::logform;

namespace {

constexpr std::string_view kTarget = "kelpdmd::session";
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The password-database entry of `name`; nullopt when there is none. Throws the system error.
std::optional<SessionUser> lookup_user(const std::string& name) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) throw Error::os(rc);
        if (!found) return std::nullopt;
        return SessionUser{name, kelpdm::utf8_lossy(entry.pw_dir ? entry.pw_dir : ""),
                           kelpdm::utf8_lossy(entry.pw_shell ? entry.pw_shell : ""), entry.pw_uid,
                           entry.pw_gid};
    }
}

// A text and the C array of pointers into it that exec takes, built before the fork.
struct CStrings {
    explicit CStrings(std::vector<std::string> texts) : strings(std::move(texts)) {
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    CStrings(const CStrings&) = delete;
    CStrings& operator=(const CStrings&) = delete;
    // Puts `text` in place of the entry that starts with `prefix`.
    void replace(std::string_view prefix, std::string text) {
        for (std::size_t i = 0; i < strings.size(); ++i) {
            if (std::string_view(strings[i]).substr(0, prefix.size()) != prefix) continue;
            strings[i] = std::move(text);
            pointers[i] = strings[i].data();
            return;
        }
    }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

// What the forked line of processes needs, all worked out before the fork: after it, the
// child of a multi-threaded daemon must not depend on anything another thread might hold.
struct ChildPlan {
    std::string pam_service;
    std::unique_ptr<PamConversationData> conversation;  // by pointer: PAM keeps its address
    std::string username;
    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string program;
    std::unique_ptr<CStrings> argv;
    std::unique_ptr<CStrings> envp;
    std::string invalid_argv;  // the report for a NUL byte in the command, else empty
    bool wayland = false;
    int tty = -1;
    std::string vt_text;
    std::string session_type;
    std::optional<std::string> display;
    std::optional<xauth::Cookie> cookie;
    std::string xauthority;
    std::filesystem::path outside_authority_dir;
    rlimit core_limit{};  // the program's, as the daemon and PAM leave it
};

// "[SESSION] Invalid ...: nul byte found in provided data at position: N", or empty.
std::string nul_report(const std::string& program, const std::vector<std::string>& args) {
    auto report = [](std::string_view what, std::size_t at) {
        return fmt::format("{}: nul byte found in provided data at position: {}", what, at);
    };
    if (auto at = program.find('\0'); at != std::string::npos) {
        return report("Invalid command path", at);
    }
    for (const auto& arg : args) {
        if (auto at = arg.find('\0'); at != std::string::npos)
            return report("Invalid argument", at);
    }
    return {};
}

void report(std::string_view message) {
    write_stderr(fmt::format("[SESSION] {}\n", message));
}

// Closes everything the daemon had open except `keep`: the holder must not keep the daemon's
// sockets and pipes alive for the whole session.
void close_descriptors_except(int keep) {
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    if (keep >= 3) {
        ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    } else {
        ::close_range(3, ~0U, 0);
    }
}

void reset_signals(bool holder) {
    reset_signal_dispositions();
    if (holder) {
        // A SIGTERM to the whole process group or control group (the service being stopped)
        // ends the session program; the holder must outlive it to close the PAM session.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
    }
    clear_signal_mask();
}

// The session's PAM transaction, held by the process between the daemon and the program.
class PamHold {
  public:
    // Authenticates once more and opens the session; an error message ("PAM authentication
    // failed: Auth_Err") on failure, with the transaction ended.
    std::optional<std::string> open(const ChildPlan& plan) {
        const pam_conv conversation{&kelpdm_pam_conversation, plan.conversation.get()};
        int rc = ::pam_start(plan.pam_service.c_str(), nullptr, &conversation, &handle_);
        if (rc != PAM_SUCCESS || !handle_) {
            handle_ = nullptr;
            return failure("Failed to create PAM client: ", rc);
        }
        rc = ::pam_authenticate(handle_, 0);
        if (rc == PAM_SUCCESS) {
            rc = ::pam_acct_mgmt(handle_, 0);
            if (rc != PAM_SUCCESS) ::pam_setcred(handle_, PAM_DELETE_CRED);
        }
        if (rc != PAM_SUCCESS) return end_with("PAM authentication failed: ", rc);

        rc = ::pam_setcred(handle_, PAM_ESTABLISH_CRED);
        if (rc == PAM_SUCCESS) {
            rc = ::pam_open_session(handle_, 0);
            if (rc == PAM_SUCCESS) {
                session_open_ = true;
                rc = ::pam_setcred(handle_, PAM_REINITIALIZE_CRED);
            }
        }
        if (rc != PAM_SUCCESS) {
            ::pam_setcred(handle_, PAM_DELETE_CRED);
            return end_with("PAM open_session failed: ", rc);
        }
        last_ = rc;
        return std::nullopt;
    }

    pam_handle_t* get() const noexcept { return handle_; }

    // pam_close_session (when it was opened), credentials deleted, pam_end.
    void close() {
        if (!handle_) return;
        if (session_open_) last_ = ::pam_close_session(handle_, 0);
        session_open_ = false;
        last_ = ::pam_setcred(handle_, PAM_DELETE_CRED);
        ::pam_end(handle_, last_);
        handle_ = nullptr;
    }

  private:
    static std::string failure(std::string_view what, int code) {
        return std::string(what) + std::string(pam_code_name(code));
    }
    std::string end_with(std::string_view what, int code) {
        last_ = code;
        close();
        return failure(what, code);
    }

    pam_handle_t* handle_ = nullptr;
    bool session_open_ = false;
    int last_ = PAM_SUCCESS;
};

void set_both(pam_handle_t* pam, const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
    const std::string entry = std::string(name) + "=" + value;
    ::pam_putenv(pam, entry.c_str());
}

// The account PAM settled on (a module may map the name), in both environments.
void export_pam_user(pam_handle_t* pam) {
    const void* item = nullptr;
    if (::pam_get_item(pam, PAM_USER, &item) != PAM_SUCCESS || !item) return;
    std::optional<SessionUser> user;
    try {
        user = lookup_user(static_cast<const char*>(item));
    } catch (const Error&) {
    }
    if (!user) return;
    set_both(pam, "USER", user->name);
    set_both(pam, "LOGNAME", user->name);
    set_both(pam, "HOME", user->home);
    set_both(pam, "PWD", user->home);
    set_both(pam, "SHELL", user->shell);
}

// The user's groups and identity; the failure's report when one step fails.
std::optional<std::string> take_identity(const ChildPlan& plan) {
    if (::initgroups(plan.username.c_str(), plan.gid) != 0) {
        return "initgroups failed: " + errno_name_text(errno);
    }
    if (::setgid(plan.gid) != 0) return "setgid failed: " + errno_name_text(errno);
    if (::setuid(plan.uid) != 0) return "setuid failed: " + errno_name_text(errno);
    return std::nullopt;
}

// "Failed to write X authority file ...: No such file or directory (os error 2)"
std::string summary(const Error& e) {
    const auto& chain = e.chain();
    return chain.size() > 1 ? chain.front() + ": " + chain.back() : chain.front();
}

// Merges the cookie into ~/.Xauthority in a short process of the user's: root never writes
// into a home the user controls. True when that worked.
bool merged_in_home(const ChildPlan& plan) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A failed identity is reported by the program's own process, which meets it too.
        if (take_identity(plan)) ::_exit(1);
        try {
            xauth::merge_file(plan.xauthority, *plan.display, *plan.cookie);
        } catch (const Error& e) {
            report(summary(e));
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Without a home that takes the cookie (none, one the user cannot write, a link at
// ~/.Xauthority) the session could not open its display: it gets the cookie in a file of its
// own in a directory of root's, where nobody else can put a link or a file, and XAUTHORITY
// names that file. Returns the file to remove when the session is over, or empty.
std::string provide_authority(ChildPlan& plan) {
    if (!plan.cookie || !plan.display || merged_in_home(plan)) return {};
    const std::filesystem::path path =
        plan.outside_authority_dir / ("Xauthority-" + std::to_string(plan.uid));
    try {
        std::error_code ignored;
        std::filesystem::create_directories(plan.outside_authority_dir.parent_path(), ignored);
        xauth::ensure_directory(plan.outside_authority_dir, 0711,
                                xauth::Owner{::geteuid(), ::getegid()});
        xauth::write_file(path, *plan.display, *plan.cookie, xauth::Owner{plan.uid, plan.gid});
    } catch (const Error& e) {
        // The session still starts; without the cookie it cannot reach the display.
        report(summary(e));
        return {};
    }
    plan.envp->replace("XAUTHORITY=", "XAUTHORITY=" + path.string());
    report("Using X authority file " + path.string() + " outside the home directory");
    return path.string();
}

// The session program's own process: the user's identity, then exec. Never returns.
[[noreturn]] void exec_session_program(const ChildPlan& plan) {
    // The limit PAM set for the session, given back while this process may still raise it.
    ::setrlimit(RLIMIT_CORE, &plan.core_limit);
    if (auto failure = take_identity(plan)) {
        report(*failure);
        ::_exit(1);
    }
    if (::chdir(plan.home.c_str()) != 0) report("Failed to chdir to home");
    if (plan.wayland) {
        // The holder leads the session it made; the program needs one of its own to take
        // the terminal as its controlling terminal.
        if (::setsid() < 0) report("setsid() failed: " + os_error_text(errno));
        if (::ioctl(plan.tty, TIOCSCTTY, 1) != 0) {
            report("TIOCSCTTY failed: " + os_error_text(errno));
        }
        ::dup2(plan.tty, STDIN_FILENO);
        ::dup2(plan.tty, STDOUT_FILENO);
        ::dup2(plan.tty, STDERR_FILENO);
        if (plan.tty > 2) ::close(plan.tty);
    }
    if (!plan.invalid_argv.empty()) {
        report(plan.invalid_argv);
        ::_exit(1);
    }
    reset_signals(false);
    ::close_range(3, ~0U, 0);
    // A name found nowhere on the session's PATH stays bare: it is not to be found, never run
    // from the working directory (the home, where the user may keep anything).
    if (plan.program.empty() || plan.program.front() != '/') {
        report("execve failed: " + errno_name_text(ENOENT));
        ::_exit(127);
    }
    ::execve(plan.program.c_str(), plan.argv->pointers.data(), plan.envp->pointers.data());
    report("execve failed: " + errno_name_text(errno));
    ::_exit(127);
}

// Ends this process the way the session program ended: its exit status, or its signal.
[[noreturn]] void end_like(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The holder is root and has held the PAM data: it leaves no core behind.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(1);
}

// The core limit at 0 and the hard limit kept, so that it can be put back without privilege.
void no_core(const rlimit& limit) {
    const rlimit none{0, limit.rlim_max};
    ::setrlimit(RLIMIT_CORE, &none);
}

// The holder holds the password until the PAM session is open and PAM's data afterwards:
// from its start it can neither be traced by anyone but root nor leave a core. Returns the
// core limit it had.
rlimit make_undumpable() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit original{};
    ::getrlimit(RLIMIT_CORE, &original);
    no_core(original);
    return original;
}

// Authenticates and opens the session with the daemon's core limit in place, so that a limit
// module starts from it as for any other login; the program gets what PAM leaves.
std::optional<std::string> open_pam(PamHold& pam, ChildPlan& plan) {
    ::setrlimit(RLIMIT_CORE, &plan.core_limit);
    auto failure = pam.open(plan);
    ::getrlimit(RLIMIT_CORE, &plan.core_limit);
    no_core(plan.core_limit);
    return failure;
}

// The forked child: it holds the session's PAM transaction for as long as the program runs.
[[noreturn]] void child_process_main(ChildPlan& plan) noexcept {
    try {
        plan.core_limit = make_undumpable();
        close_descriptors_except(plan.tty);
        reset_signals(true);
        if (plan.wayland && ::setsid() < 0) report("setsid() failed: " + os_error_text(errno));
        // The daemon changes its environment only at start-up, before any other thread
        // exists, so the environment's lock is free here.
        ::setenv("XDG_SESSION_TYPE", plan.session_type.c_str(), 1);
        ::setenv("XDG_VTNR", plan.vt_text.c_str(), 1);
        ::setenv("XDG_SEAT", "seat0", 1);
        ::setenv("XDG_SESSION_CLASS", "user", 1);

        PamHold pam;
        if (auto failure = open_pam(pam, plan)) {
            report("PAM failed: " + *failure);
            ::_exit(1);
        }
        // Nothing asks for the password once the session is open.
        plan.conversation->password = Secret();
        export_pam_user(pam.get());
        const std::string outside_authority = provide_authority(plan);

        const pid_t pid = ::fork();
        if (pid < 0) {
            report("Fork failed: " + errno_name_text(errno));
            if (!outside_authority.empty()) ::unlink(outside_authority.c_str());
            pam.close();
            ::_exit(1);
        }
        if (pid == 0) exec_session_program(plan);
        if (plan.tty >= 0) ::close(plan.tty);

        int status = 0;
        bool ended = false;
        while (!ended) {
            if (::waitpid(pid, &status, 0) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            ended = WIFEXITED(status) || WIFSIGNALED(status);
        }
        if (!outside_authority.empty()) ::unlink(outside_authority.c_str());
        pam.close();
        if (!ended) ::_exit(1);
        end_like(status);
    } catch (...) {
        ::_exit(1);
    }
}

}  // namespace

std::string session_path(const std::string& home) {
    return home + "/.local/bin:" + home + "/bin:" + kSystemPath;
}

ResolvedCommand resolve_command(const std::vector<std::string>& cmd, const std::string& home,
                                const std::string& shell, const std::filesystem::path& wrapper) {
    if (cmd.empty()) {
        struct stat st {};
        if (::stat(wrapper.c_str(), &st) == 0) return {wrapper.string(), {}};
        return {shell, {"-l"}};
    }
    ResolvedCommand resolved{cmd.front(), {cmd.begin() + 1, cmd.end()}};
    if (resolved.program.empty() || resolved.program.front() != '/') {
        const std::string path = session_path(home);
        std::string_view rest = path;
        while (true) {
            const auto colon = rest.find(':');
            const std::string candidate =
                std::string(rest.substr(0, colon)) + "/" + resolved.program;
            if (is_executable_file(candidate)) {
                resolved.program = candidate;
                break;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    log::debug(kTarget, "Resolved session command",
               {{"original", cmd.front()}, {"resolved", resolved.program}});
    return resolved;
}

std::vector<std::string> session_environment(const SessionUser& user,
                                             const std::string& session_type,
                                             const std::optional<std::string>& display,
                                             std::uint32_t vt) {
    const std::string uid = std::to_string(user.uid);
    std::vector<std::string> env = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + user.shell,
        "PATH=" + session_path(user.home),
        "XDG_VTNR=" + std::to_string(vt),
        "XDG_SEAT=seat0",
        "XDG_SESSION_CLASS=user",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus",
        "XDG_RUNTIME_DIR=/run/user/" + uid,
        "XDG_DATA_DIRS=/usr/local/share:/usr/share",
        "XDG_CONFIG_DIRS=/etc/xdg",
        "XDG_SESSION_TYPE=" + session_type,
    };
    if (session_type == "x11") {
        if (display) {
            env.push_back("DISPLAY=" + *display);
            env.push_back("XAUTHORITY=" + user.home + "/.Xauthority");
        }
        env.push_back("XDG_SESSION_DESKTOP=kelp");
        env.push_back("XDG_CURRENT_DESKTOP=kelp");
    }
    return env;
}

UserSession UserSession::start(const std::string& username, Secret password,
                               const std::vector<std::string>& cmd, const std::string& session_type,
                               const std::optional<std::string>& display, std::uint32_t vt,
                               const std::optional<xauth::Cookie>& cookie,
                               const StartOptions& options) {
    std::optional<SessionUser> user;
    try {
        user = lookup_user(username);
    } catch (const Error& e) {
        throw e.context("Failed to look up user");
    }
    if (!user) throw Error(fmt::format("User {} not found", username));

    ResolvedCommand command = resolve_command(cmd, user->home, user->shell, options.wrapper);

    const bool wayland = session_type == "wayland";
    UniqueFd tty;
    if (wayland) {
        const std::string tty_path = options.tty_prefix.string() + std::to_string(vt);
        if (::chown(tty_path.c_str(), user->uid, user->gid) != 0) {
            throw Error("Failed to chown TTY: " + os_error_text(errno));
        }
        // Not the daemon's controlling terminal: the session's program takes it.
        tty.reset(::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!tty) throw Error::last_os_error().context("Failed to open TTY " + tty_path);
    }

    ChildPlan plan;
    plan.pam_service = options.pam_service;
    plan.conversation = std::make_unique<PamConversationData>();
    plan.conversation->username = username;
    // The one copy the daemon keeps, wiped when `plan` goes as this call returns.
    plan.conversation->password = std::move(password);
    plan.username = username;
    plan.home = user->home;
    plan.uid = user->uid;
    plan.gid = user->gid;
    plan.program = command.program;
    plan.invalid_argv = nul_report(command.program, command.args);
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    plan.argv = std::make_unique<CStrings>(std::move(argv));
    plan.envp = std::make_unique<CStrings>(session_environment(*user, session_type, display, vt));
    plan.wayland = wayland;
    plan.tty = tty.get();
    plan.vt_text = std::to_string(vt);
    plan.session_type = session_type;
    if (!wayland && display && cookie) {
        plan.display = display;
        plan.cookie = cookie;
        plan.xauthority = user->home + "/.Xauthority";
        plan.outside_authority_dir = options.outside_authority_dir;
    }

    const std::string args = logform::list(command.args);
    log::debug(
        kTarget, "About to fork for session",
        {{"cmd", command.program}, {"args", args}, {"session_type", session_type}, {"vt", vt}});

    pid_t pid;
    {
        // No handler of the daemon may run in the child before it has reset them.
        SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) child_process_main(plan);
    }
    if (pid < 0) throw Error("Fork failed: " + errno_name_text(errno));

    tty.reset();
    log::info(kTarget, "Started user session",
              {{"username", username},
               {"session", command.program},
               {"args", args},
               {"session_type", session_type},
               {"pid", pid}});
    return UserSession(username, pid);
}

void UserSession::wait(UserSession session) {
    for (;;) {
        int status = 0;
        const pid_t rc = ::waitpid(session.pid_, &status, 0);
        if (rc < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            if (e == ECHILD) {
                log::info(kTarget, "Session ended (already reaped)",
                          {{"username", session.username_}});
                return;
            }
            throw Error("waitpid failed: " + errno_name_text(e));
        }
        if (rc == 0) continue;
        if (WIFEXITED(status)) {
            log::info(kTarget, "Session ended",
                      {{"username", session.username_}, {"exit_code", WEXITSTATUS(status)}});
            return;
        }
        if (WIFSIGNALED(status)) {
            log::info(kTarget, "Session killed by signal",
                      {{"username", session.username_},
                       {"signal", kelpdm::signal_name(WTERMSIG(status))}});
            return;
        }
    }
}

}  // namespace kelpdmd::session
