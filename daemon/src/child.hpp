// Child processes of the daemon (X server, greeter): started with a clean slate, owned by a
// handle that reaps them.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelpdm/fd.hpp"

namespace kelpdmd {

// An identity for a child to take between its creation and exec, worked out beforehand:
// nothing in the child may look anything up (the daemon is multi-threaded).
struct ChildIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, as initgroups would compute them
};

// An entry of the password database.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;  // bytes, as the database holds them
};

// Looks `name` up with the re-entrant call; nullopt when it is missing or the lookup fails.
std::optional<Account> lookup_account(const std::string& name);
// The same, but only a missing account is nullopt: a failed lookup throws kelpdm::Error (the
// system error), for callers to whom an error must not read as "no such account".
std::optional<Account> find_account(const std::string& name);

// The supplementary groups of `user` with its primary group `gid`; throws kelpdm::Error.
std::vector<gid_t> supplementary_groups(const std::string& user, gid_t gid);

struct SpawnOptions {
    // Run by this path; a path without "/" is looked up in the daemon's PATH.
    std::string program;
    std::vector<std::string> args;         // after argument 0, which is `program`
    std::vector<std::string> environment;  // "NAME=value", complete
    bool stdout_to_null = false;
    bool stderr_to_pipe = false;  // the reading end is handed to the caller
    // A descriptor the program gets as its descriptor 3, beside 0, 1 and 2: only for a report
    // that the program sends back to the daemon (the X server's readiness), never shared.
    int report_fd = -1;
    std::optional<ChildIdentity> identity;
    // A process group of its own (led by the child), so that the group can be signalled whole.
    bool own_process_group = false;
};

// The environment of the daemon as a list, with `set` entries replacing or adding; never holds
// NOTIFY_SOCKET.
std::vector<std::string> inherited_environment(
    const std::vector<std::pair<std::string, std::string>>& set = {});

// Empties the calling thread's signal mask with the kernel's own call. The C library's
// sigprocmask (and a sanitizer's wrapper around it) leave their reserved real-time signals as
// they were, and a program the daemon starts must begin with no signal blocked at all.
// Async-signal-safe.
inline int clear_signal_mask() noexcept {
    std::uint64_t none = 0;
    return static_cast<int>(
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none));
}

// Every signal's action back to the default, with the kernel's own call: the C library refuses
// to change its reserved real-time signals, which the daemon's own parent may have left ignored
// (an ignored signal stays ignored across exec). A reserved signal that has the C library's
// own handler keeps it until exec, which resets it: a sanitizer's runtime may have started a
// thread of its own in the child, and an identity change then sends that thread the library's
// signal, which at its default action would end the child. Async-signal-safe.
inline void reset_signal_dispositions() noexcept {
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        std::uint64_t mask;
    };
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (sig >= 32 && sig < SIGRTMIN) {
            KernelSigaction current{};
            ::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask);
            if (current.handler != SIG_IGN) continue;
        }
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
}

// Blocks every signal of the calling thread for the time of the fork, so that the child
// cannot run a handler of the daemon before it has reset them.
class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

class ChildProcess {
  public:
    // Forks and execs. In the child: default signal dispositions and an empty signal mask,
    // descriptors above 2 closed (but the report descriptor, as 3), the identity taken (groups,
    // gid, uid). A failure in the child before exec comes back as the errno of the failed call
    // (kelpdm::Error::os); the child is reaped then.
    static ChildProcess spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Reaps nothing and signals nothing: the owner decides how its child ends.
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // A pidfd of the process (close-on-exec), readable once it has exited; -1 if unavailable.
    int pidfd() const noexcept { return pidfd_.get(); }
    // The reading end of the standard-error pipe, when asked for; the caller may take it.
    kelpdm::UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    // The wait status once reaped.
    std::optional<int> status() const noexcept { return status_; }
    // Non-blocking: true while the process has not exited (reaps it when it has); a failing
    // query counts as not running.
    bool is_running();
    // Sends `sig` unless the process has been reaped (its pid may be another's by then);
    // errors are ignored.
    void signal(int sig) noexcept;
    // Blocks until the process has exited and reaps it; throws kelpdm::Error (the system
    // error).
    int wait();
    // How the daemon ends a child of its own: SIGTERM, `grace` (always, even if it ends
    // sooner), SIGKILL if it still runs, then `wait`.
    int terminate(std::chrono::milliseconds grace);
    // Blocks until the process has exited (and reaps it) or `limit` has passed; true when it
    // has exited. Without a pidfd it sleeps the whole `limit` before it looks.
    bool exited_within(std::chrono::milliseconds limit);

  private:
    ChildProcess(pid_t pid, kelpdm::UniqueFd pidfd, kelpdm::UniqueFd stderr_fd);

    pid_t pid_ = -1;
    kelpdm::UniqueFd pidfd_;
    kelpdm::UniqueFd stderr_;
    std::optional<int> status_;
};

}  // namespace kelpdmd
