#include "child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "kelpdm/error.hpp"

extern char** environ;

namespace kelpdmd {

namespace {

using kelpdm::Error;
using kelpdm::UniqueFd;

// The program file for `program`: itself when it holds a "/", else the first executable
// regular file of that name in PATH, as execvp would find it. Worked out before the fork,
// because the child may not allocate.
std::string resolve_program(const std::string& program) {
    if (program.empty()) throw Error::os(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    const char* path_env = std::getenv("PATH");
    const std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    int error = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        // An empty entry means the working directory.
        const std::string_view dir =
            end == start ? std::string_view(".") : path.substr(start, end - start);
        std::string candidate(dir);
        candidate += '/';
        candidate += program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        start = end + 1;
    }
    throw Error::os(error);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Puts `fd` at `target` without close-on-exec (async-signal-safe).
bool place_fd(int fd, int target) noexcept {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

[[noreturn]] void fail_in_child(int error_pipe) noexcept {
    const int error = errno;
    ssize_t n;
    do {
        n = ::write(error_pipe, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// Everything the child does between fork and exec: only async-signal-safe calls, no
// allocation, no lock (other threads of the daemon may have held one at the fork).
[[noreturn]] void run_child(const char* file, char* const* argv, char* const* envp, int dev_null,
                            int stderr_write, int report_fd, const ChildIdentity* identity,
                            bool own_group, int error_pipe) noexcept {
    // Dispositions first, while every signal is still blocked, so that no handler of the
    // daemon runs here; then the empty mask the program starts with.
    reset_signal_dispositions();
    if (clear_signal_mask() != 0) fail_in_child(error_pipe);

    constexpr int kReportTarget = 3;
    if (report_fd >= 0 && error_pipe == kReportTarget) {
        // The error pipe must live on until exec: out of the report's way.
        error_pipe = ::fcntl(error_pipe, F_DUPFD_CLOEXEC, kReportTarget + 1);
        if (error_pipe < 0) ::_exit(127);
    }
    if (dev_null >= 0 && !place_fd(dev_null, STDOUT_FILENO)) fail_in_child(error_pipe);
    if (stderr_write >= 0 && !place_fd(stderr_write, STDERR_FILENO)) fail_in_child(error_pipe);
    if (report_fd >= 0 && !place_fd(report_fd, kReportTarget)) fail_in_child(error_pipe);
    const unsigned first_closed = report_fd >= 0 ? kReportTarget + 1 : 3;

    if (own_group && ::setpgid(0, 0) != 0) fail_in_child(error_pipe);

    if (identity != nullptr) {
        if (::setgroups(identity->groups.size(), identity->groups.data()) != 0 ||
            ::setgid(identity->gid) != 0 || ::setuid(identity->uid) != 0) {
            fail_in_child(error_pipe);
        }
    }

    // Every descriptor of the daemon is close-on-exec already; this catches one that a library
    // opened without the flag. The error pipe must stay open until exec, so the range is only
    // marked close-on-exec; kernels without that flag get it closed around the pipe.
    if (::syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        if (static_cast<unsigned>(error_pipe) > first_closed)
            ::syscall(SYS_close_range, first_closed, static_cast<unsigned>(error_pipe - 1), 0U);
        ::syscall(SYS_close_range, static_cast<unsigned>(error_pipe + 1), ~0U, 0U);
    }

    ::execve(file, argv, envp);
    fail_in_child(error_pipe);
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::last_os_error();
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The errno that the child reported before exec, or 0 once exec closed the pipe.
int read_child_error(int fd) {
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof error ? error : 0;
}

}  // namespace

std::optional<Account> find_account(const std::string& name) {
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) throw Error::os(rc);
        if (found == nullptr) return std::nullopt;
        return Account{found->pw_name, found->pw_uid, found->pw_gid,
                       found->pw_dir != nullptr ? found->pw_dir : ""};
    }
}

std::optional<Account> lookup_account(const std::string& name) {
    try {
        return find_account(name);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::vector<gid_t> supplementary_groups(const std::string& user, gid_t gid) {
    int count = 16;
    std::vector<gid_t> groups;
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (::getgrouplist(user.c_str(), gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return groups;
        }
        // Too small: n holds the number needed (glibc); grow at least by doubling.
        count = n > count ? n : count * 2;
    }
    throw Error("Failed to list the groups of " + user);
}

std::vector<std::string> inherited_environment(
    const std::vector<std::pair<std::string, std::string>>& set) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto replaced = [&](std::string_view name) {
        for (const auto& [key, value] : set) {
            if (key == name) return true;
        }
        return false;
    };
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = name_of(entry);
        if (name == "NOTIFY_SOCKET" || replaced(name)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [key, value] : set) {
        if (key != "NOTIFY_SOCKET") out.push_back(key + "=" + value);
    }
    return out;
}

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
    // Everything the child touches is made here, before the fork.
    const std::string file = resolve_program(options.program);
    std::vector<std::string> arg_strings;
    arg_strings.reserve(options.args.size() + 1);
    arg_strings.push_back(options.program);
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = options.environment;
    const std::vector<char*> argv = pointers(arg_strings);
    const std::vector<char*> envp = pointers(env_strings);

    UniqueFd dev_null;
    if (options.stdout_to_null) {
        dev_null.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!dev_null) throw Error::last_os_error();
    }
    UniqueFd stderr_read, stderr_write;
    if (options.stderr_to_pipe) std::tie(stderr_read, stderr_write) = make_pipe();
    auto [error_read, error_write] = make_pipe();
    const ChildIdentity* identity = options.identity ? &*options.identity : nullptr;

    pid_t pid;
    {
        SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) {
            run_child(file.c_str(), argv.data(), envp.data(), dev_null.get(), stderr_write.get(),
                      options.report_fd, identity, options.own_process_group, error_write.get());
        }
    }
    if (pid < 0) throw Error::last_os_error();
    // The pid cannot be reused before we reap it, so a pidfd opened now names our child.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    error_write.reset();
    stderr_write.reset();
    dev_null.reset();

    ChildProcess child(pid, std::move(pidfd), std::move(stderr_read));
    if (const int error = read_child_error(error_read.get()); error != 0) {
        try {
            child.wait();
        } catch (const Error&) {
            // The spawn error is the one worth reporting.
        }
        throw Error::os(error);
    }
    return child;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd stderr_fd)
    : pid_(pid), pidfd_(std::move(pidfd)), stderr_(std::move(stderr_fd)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stderr_ = std::move(other.stderr_);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::is_running() {
    if (status_ || pid_ < 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    return r == 0;
}

void ChildProcess::signal(int sig) noexcept {
    if (status_ || pid_ < 0) return;
    ::kill(pid_, sig);
}

int ChildProcess::wait() {
    if (status_) return *status_;
    if (pid_ < 0) throw Error::os(ECHILD);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw Error::last_os_error();
    status_ = status;
    return status;
}

bool ChildProcess::exited_within(std::chrono::milliseconds limit) {
    if (status_ || pid_ < 0) return true;
    if (pidfd_) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{pidfd_.get(), POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            break;
        }
    } else {
        std::this_thread::sleep_for(limit);
    }
    return !is_running();
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
    signal(SIGTERM);
    std::this_thread::sleep_for(grace);
    if (is_running()) signal(SIGKILL);
    return wait();
}

}  // namespace kelpdmd
