#include "greeter.hpp"

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/utf8.hpp"

namespace kelpdmd::greeter {

namespace {

using kelpdm::Error;
using namespace std::chrono_literals;

constexpr const char* kTarget = "kelpdmd::greeter";
constexpr auto kKillPause = 200ms;
// How long ending the processes of the greeter's account may take, whatever they do (a
// process stuck in the kernel, one that stops or kills the sweeping child): past it, the
// survivors fail the greeter's end.
constexpr auto kSweepBound = 2000ms;
constexpr auto kSweepPause = 10ms;
// How often a wait for the sweeping child looks whether it was stopped (a stop wakes no poll
// of its pidfd).
constexpr auto kSweepLook = 10ms;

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

// Whether process `pid` runs (no zombie: it runs nothing and holds nothing) with `uid` as its
// real or saved user id, which makes it one that the account may signal.
bool live_process_of(const std::string& pid, uid_t uid) {
    std::ifstream status("/proc/" + pid + "/status");
    bool zombie = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
            const std::size_t at = line.find_first_not_of(" \t", 6);
            zombie = at != std::string::npos && (line[at] == 'Z' || line[at] == 'X');
        } else if (line.rfind("Uid:", 0) == 0) {
            unsigned long real = 0, effective = 0, saved = 0;
            return std::sscanf(line.c_str(), "Uid: %lu %lu %lu", &real, &effective, &saved) == 3 &&
                   !zombie && (real == uid || saved == uid);
        }
    }
    return false;
}

// The processes of `uid` found in /proc (see live_process_of).
std::vector<std::string> processes_of(uid_t uid) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) throw Error::last_os_error();
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        if (live_process_of(entry->d_name, uid)) found.emplace_back(entry->d_name);
    }
    ::closedir(proc);
    return found;
}

// SIGKILL from the daemon itself, which no process of the account can stop, block or escape
// by signalling back, to each process found, through a pidfd: a number freed and taken by
// another process since the scan is never signalled.
void kill_as_root(const std::vector<std::string>& pids, uid_t uid) {
    for (const std::string& pid : pids) {
        kelpdm::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0U)));
        if (!pidfd) continue;  // gone already
        // Read after the pidfd was opened: while the pidfd names a live process, the number
        // is that process's, so the signal below reaches only a process seen as the account's.
        if (!live_process_of(pid, uid)) continue;
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0U);
    }
}

// In the sweeping child: the account's identity and nothing more (no capability survives,
// whatever the daemon's securebits say), then SIGKILL to every process that identity may
// signal, in one call that a process forking as fast as it can does not outrun. Only
// async-signal-safe calls: the daemon is multi-threaded.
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

// Kills and reaps the sweeping child `pid`, waiting for its end until `deadline`. Past it,
// the child stays unreaped: SIGKILL has been sent, and a process that never leaves the kernel
// cannot hold up the seat.
void end_sweeper(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline) {
    ::kill(pid, SIGKILL);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{pidfd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::max<long>(left.count(), 0))) < 0 &&
            errno == EINTR) {
            continue;
        }
        break;
    }
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
}

// One sweeping child, waited for until `deadline`. Once it has the account's identity the
// account's processes may signal it: a child that was stopped, killed or has not ended by
// then is killed by the daemon, and the round is lost (false). Throws when the child failed
// by itself.
bool sweep_once(uid_t uid, gid_t gid, std::chrono::steady_clock::time_point deadline) {
    pid_t pid;
    {
        // The child keeps every signal blocked: no handler of the daemon may run in it.
        SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) sweep_as(uid, gid);
    }
    if (pid < 0) throw Error::last_os_error();
    // Unreaped, the child's number cannot name another process.
    const kelpdm::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    const auto grace = deadline + 100ms;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            throw Error::last_os_error();
        }
        if (info.si_pid == pid) {
            if (info.si_code == CLD_STOPPED) {
                end_sweeper(pid, pidfd.get(), grace);
                return false;
            }
            if (info.si_code != CLD_EXITED) return false;  // killed
            if (info.si_status != 0) {
                throw Error(fmt::format("the sweeping child failed (status {})", info.si_status));
            }
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            end_sweeper(pid, pidfd.get(), grace);
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd fd{pidfd.get(), POLLIN, 0};
        ::poll(&fd, pidfd ? 1 : 0,
               static_cast<int>(std::min<long>(left.count(), kSweepLook.count())));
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
        const auto deadline = std::chrono::steady_clock::now() + kSweepBound;
        std::vector<std::string> found = processes_of(uid);
        for (;;) {
            // The daemon's own signals first: they end a process that would stop the sweeping
            // child. The child's then reaches, at once, what was forked since the scan. Only
            // a scan after both counts: one alone could miss a process that forks and exits
            // as the scan goes by.
            kill_as_root(found, uid);
            sweep_once(uid, gid, deadline);
            found = processes_of(uid);
            if (found.empty()) return;
            if (std::chrono::steady_clock::now() >= deadline) break;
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
