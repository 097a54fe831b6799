#include "greeter.hpp"

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/utf8.hpp"

namespace kelpdmd::greeter {

namespace {

using kelpdm::Error;
using namespace std::chrono_literals;

constexpr const char* kTarget = "kelpdmd::greeter";
constexpr auto kKillPause = 200ms;
// How long the processes of the greeter's account get to die after SIGKILL before they count
// as survivors (a process stuck in the kernel, say).
constexpr int kSweepRounds = 100;
constexpr auto kSweepPause = 10ms;

// The greeter's copy of the cookie. The directory is root's, so the account can neither put
// anything in it nor take anything out: only the file is the account's.
std::filesystem::path write_authority(const GreeterOptions& options, const std::string& display,
                                      const xauth::Cookie& cookie,
                                      const std::optional<xauth::Owner>& owner) {
    std::error_code ignored;
    std::filesystem::create_directories(options.authority_dir.parent_path(), ignored);
    // Taken over from whoever owned it before: from now on only root can change its entries.
    xauth::ensure_directory(options.authority_dir, 0711, xauth::Owner{::geteuid(), ::getegid()});
    // A name of its own per greeter, so that dropping one handle never removes the copy of
    // another.
    static std::atomic<unsigned> serial{0};
    const auto path = options.authority_dir / fmt::format("Xauthority-{}-{}", ::getpid(), serial++);
    // Whatever an earlier owner of the directory left under this name goes (never followed).
    std::filesystem::remove_all(path, ignored);
    xauth::write_file(path, display, cookie, owner);
    return path;
}

// The greeter's identity, or nullopt when its account is missing. A failed lookup is an
// error: it must not make the greeter, which decodes users' pictures, run as root.
std::optional<Account> greeter_account(const std::string& name) {
    return kelpdm::with_context("Failed to look up the account " + name,
                                [&] { return find_account(name); });
}

// Whether a process whose real or saved user id is `uid` (one that the account may signal)
// still runs; zombies are left out (they run nothing and hold nothing).
bool processes_of(uid_t uid) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) throw Error::last_os_error();
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        bool zombie = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0) {
                const std::size_t at = line.find_first_not_of(" \t", 6);
                zombie = at != std::string::npos && (line[at] == 'Z' || line[at] == 'X');
            } else if (line.rfind("Uid:", 0) == 0) {
                unsigned long real = 0, effective = 0, saved = 0;
                if (std::sscanf(line.c_str(), "Uid: %lu %lu %lu", &real, &effective, &saved) == 3 &&
                    !zombie && (real == uid || saved == uid)) {
                    found = true;
                }
                break;
            }
        }
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

// In the sweeping child: the account's identity and nothing more (no capability survives,
// whatever the daemon's securebits say), then SIGKILL to every process that identity may
// signal. Only async-signal-safe calls: the daemon is multi-threaded.
[[noreturn]] void sweep_as(uid_t uid, gid_t gid) noexcept {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(11);
    if (::getuid() != uid || ::geteuid() != uid || uid == 0) ::_exit(12);
    // kill(-1) spares this process; ESRCH: there was nothing left to signal.
    if (::kill(-1, SIGKILL) != 0 && errno != ESRCH) ::_exit(13);
    ::_exit(0);
}

void sweep_once(uid_t uid, gid_t gid) {
    pid_t pid;
    {
        // The child keeps every signal blocked: no handler of the daemon may run in it.
        SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) sweep_as(uid, gid);
    }
    if (pid < 0) throw Error::last_os_error();
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw Error::last_os_error();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw Error(fmt::format("the sweeping child failed (status {})", status));
    }
}

}  // namespace

void end_processes_of(uid_t uid, gid_t gid) {
    kelpdm::with_context("Failed to end the processes of the greeter's account", [&] {
        // Root's processes are the machine's; the daemon's own account's include the daemon's
        // parent and siblings.
        if (uid == 0 || uid == ::geteuid()) {
            throw Error("refusing to signal every process of the daemon's own account");
        }
        for (int round = 0; round < kSweepRounds; ++round) {
            sweep_once(uid, gid);
            if (!processes_of(uid)) return;
            std::this_thread::sleep_for(kSweepPause);
        }
        throw Error("processes of the account survived SIGKILL");
    });
}

void prepare_account_lookup(const std::string& account) noexcept {
    try {
        if (const std::optional<Account> found = find_account(account)) {
            (void)supplementary_groups(found->name, found->gid);
        }
    } catch (...) {
        // The greeter's start looks it up again and reports what fails.
    }
}

GreeterProcess GreeterProcess::start(const std::string& command, const std::string& display,
                                     const std::optional<xauth::Cookie>& cookie,
                                     const GreeterOptions& options) {
    std::vector<std::pair<std::string, std::string>> set = {
        {"DISPLAY", display}, {"XDG_SESSION_CLASS", "greeter"}, {"XDG_SESSION_TYPE", "x11"}};
    SpawnOptions spawn;
    spawn.program = command;
    spawn.own_process_group = true;
    std::optional<xauth::Owner> owner;
    std::filesystem::path authority;
    try {
        if (const std::optional<Account> account = greeter_account(options.account)) {
            set.emplace_back("HOME", kelpdm::utf8_lossy(account->home));
            set.emplace_back("USER", account->name);
            set.emplace_back("LOGNAME", account->name);
            // The group database is read here: the child may only set what was prepared.
            spawn.identity = ChildIdentity{account->uid, account->gid,
                                           supplementary_groups(account->name, account->gid)};
            owner = xauth::Owner{account->uid, account->gid};
            kelpdm::log::debug(kTarget, "Starting greeter as kelpdm user");
        } else {
            kelpdm::log::warn(kTarget, "kelpdm user not found, running greeter as current user");
        }
        if (cookie) {
            authority = write_authority(options, display, *cookie, owner);
            set.emplace_back("XAUTHORITY", authority.string());
        }
        spawn.environment = inherited_environment(set);
        GreeterProcess greeter(ChildProcess::spawn(spawn), authority, spawn.identity);
        kelpdm::log::info(kTarget, "Started greeter",
                          {{"greeter", command}, {"pid", greeter.pid()}});
        return greeter;
    } catch (const Error& e) {
        if (!authority.empty()) ::unlink(authority.c_str());
        throw e.context("Failed to spawn greeter");
    }
}

GreeterProcess::GreeterProcess(GreeterProcess&& other) noexcept
    : child_(std::move(other.child_)),
      authority_(std::exchange(other.authority_, {})),
      account_(std::exchange(other.account_, std::nullopt)),
      ended_(std::exchange(other.ended_, true)) {}

bool GreeterProcess::is_running() {
    return child_.is_running();
}

void GreeterProcess::kill_group() noexcept {
    if (child_.status() || child_.pid() <= 0) return;
    ::kill(-child_.pid(), SIGKILL);
}

void GreeterProcess::end_leftovers() {
    if (ended_) return;
    // A greeter as root (or as the daemon's own account) has no account of its own to sweep:
    // signalling everything root may signal would end the machine. Its process group went
    // with it.
    if (account_ && account_->uid != 0 && account_->uid != ::geteuid()) {
        end_processes_of(account_->uid, account_->gid);
    }
    if (!authority_.empty()) ::unlink(authority_.c_str());
    ended_ = true;
}

void GreeterProcess::kill() {
    kelpdm::log::info(kTarget, "Killing greeter", {{"pid", child_.pid()}});
    child_.signal(SIGTERM);
    std::this_thread::sleep_for(kKillPause);
    // The greeter, if still running, and whatever it started in its group.
    kill_group();
    kelpdm::with_context("Failed to wait for greeter", [&] { child_.wait(); });
    end_leftovers();
}

namespace {

// Whether the child has exited, leaving it unreaped.
bool exited_unreaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace

GreeterProcess::~GreeterProcess() {
    if (child_.pid() < 0) return;  // moved from
    try {
        if (!child_.status() && !exited_unreaped(child_.pid())) {
            kill();
        } else {
            // It exited by itself: what it left in its group goes before it is reaped.
            kill_group();
            child_.is_running();
            end_leftovers();
        }
    } catch (const Error& e) {
        kelpdm::log::warn(kTarget, "Failed to kill greeter on drop", {{"error", e.message()}});
    }
    if (!authority_.empty()) ::unlink(authority_.c_str());
}

}  // namespace kelpdmd::greeter
