#include "x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"

namespace kelpdmd::x11 {

namespace {

using kelpdm::Error;
using kelpdm::UniqueFd;
using namespace std::chrono_literals;

constexpr const char* kTarget = "kelpdmd::x11";
constexpr auto kReadyLimit = 10s;
// Without a pidfd the process is looked at this often while the report is awaited.
constexpr auto kExitCheck = 50ms;
constexpr auto kStopPause = 500ms;

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the daemon's standard error is gone: drop the rest
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Takes the server's standard error off the pipe and passes it on to the daemon's own, so
// that the server never blocks on it and its complaints reach the journal. Ends at the end of
// the pipe, or when `wake` is signalled (the server has been reaped, but a process it started
// may still hold the pipe) after taking what is already there.
void drain(UniqueFd pipe, int wake, int sink) {
    char buf[65536];
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    bool last_round = false;
    int last_reads = 0;  // a process that still holds the pipe must not keep us here
    for (;;) {
        if (::poll(fds, last_round ? 1 : 2, last_round ? 0 : -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (sink >= 0) write_all(sink, buf, static_cast<std::size_t>(n));
            if (last_round && ++last_reads >= 64) return;
            continue;
        }
        if (last_round) return;
        if (fds[1].revents != 0) last_round = true;
    }
}

// The names of the bound Unix sockets of this network namespace, as /proc/net/unix writes them
// (an abstract one with a leading "@"), that end in `prefix` followed by anything.
std::set<std::string> bound_sockets(const std::string& prefix) {
    std::set<std::string> names;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        const std::size_t at = line.rfind(' ');
        if (at == std::string::npos) continue;
        std::string name = line.substr(at + 1);
        if (name.rfind(prefix, 0) == 0) names.insert(std::move(name));
    }
    return names;
}

}  // namespace

std::string find_available_x_display(const std::filesystem::path& lock_dir) {
    const std::string socket_dir = (lock_dir / ".X11-unix").string();
    const std::set<std::string> abstract = bound_sockets("@" + socket_dir + "/X");
    for (int n = 0; n <= 9; ++n) {
        const auto lock = lock_dir / fmt::format(".X{}-lock", n);
        const std::string socket = fmt::format("{}/X{}", socket_dir, n);
        struct stat st {};
        // A server that left no lock file (another account's, started by hand) still holds
        // its socket; a client would reach that server, not ours.
        if (::stat(lock.c_str(), &st) == 0 || ::lstat(socket.c_str(), &st) == 0 ||
            abstract.count("@" + socket) != 0) {
            continue;
        }
        return fmt::format(":{}", n);
    }
    throw Error("No available X x_display found");
}

std::vector<std::string> xorg_arguments(const std::string& display, std::uint32_t vt,
                                        const std::filesystem::path& authority) {
    return {display,
            fmt::format("vt{}", vt),
            "-keeptty",
            "-noreset",
            "-novtswitch",
            "-nolisten",
            "tcp",
            "-auth",
            authority.string(),
            "-displayfd",
            std::to_string(kReadyFd)};
}

XServer XServer::start(const std::string& display, std::uint32_t vt,
                       const XServerOptions& options) {
    // Readiness comes from our own child alone: whoever else answers on the display's socket
    // (a server of another account, a socket that accepts and never replies) cannot stand
    // for it. The pipe's writing end goes to the server and nowhere else.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Error::last_os_error().context("Failed to spawn Xorg");
    UniqueFd report(ends[0]);
    UniqueFd report_write(ends[1]);

    xauth::Cookie cookie = xauth::generate();
    // The parent is the daemon's run-time directory; ensure_directory reports its absence.
    std::error_code ignored;
    std::filesystem::create_directories(options.authority_dir.parent_path(), ignored);
    const xauth::Owner self{::geteuid(), ::getegid()};
    xauth::ensure_directory(options.authority_dir, 0700, self);
    const auto authority = options.authority_dir / ("X" + xauth::display_number(display));
    xauth::write_file(authority, display, cookie, self);

    SpawnOptions spawn;
    spawn.program = options.program;
    spawn.args = xorg_arguments(display, vt, authority);
    spawn.args.insert(spawn.args.end(), options.extra_args.begin(), options.extra_args.end());
    spawn.environment = inherited_environment();
    spawn.stdout_to_null = true;
    spawn.stderr_to_pipe = true;
    spawn.report_fd = report_write.get();
    std::optional<ChildProcess> child;
    try {
        child.emplace(ChildProcess::spawn(spawn));
    } catch (const Error& e) {
        ::unlink(authority.c_str());
        throw e.context("Failed to spawn Xorg");
    }
    report_write.reset();  // the end of the pipe then tells that the server has gone
    kelpdm::log::info(kTarget, "Started Xorg",
                      {{"x_display", display}, {"vt", vt}, {"pid", child->pid()}});

    // From here the handle owns the process: leaving by an error stops it.
    XServer server(display, vt, std::move(*child), cookie, authority);
    server.start_drain(options.stderr_sink);
    server.wait_ready(report);
    return server;
}

XServer::XServer(std::string display, std::uint32_t vt, ChildProcess child, xauth::Cookie cookie,
                 std::filesystem::path authority)
    : display_(std::move(display)),
      vt_(vt),
      child_(std::move(child)),
      cookie_(cookie),
      authority_(std::move(authority)) {}

XServer::XServer(XServer&& other) noexcept
    : display_(std::move(other.display_)),
      vt_(other.vt_),
      child_(std::move(other.child_)),
      cookie_(other.cookie_),
      authority_(std::move(other.authority_)),
      drain_wake_(std::move(other.drain_wake_)),
      stderr_drain_(std::move(other.stderr_drain_)),
      stopped_(std::exchange(other.stopped_, true)) {}

void XServer::start_drain(int sink) {
    UniqueFd pipe = child_.take_stderr();
    drain_wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!drain_wake_) throw Error::last_os_error();
    stderr_drain_ = std::thread(drain, std::move(pipe), drain_wake_.get(), sink);
}

// Waits for the server's report on `report`, its exit, or the limit, whichever comes first;
// nothing here blocks beyond the limit.
void XServer::wait_ready(const UniqueFd& report) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    const std::string expected = xauth::display_number(display_);
    std::string said;
    bool open = true;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw Error("X server failed to become ready within 10s");
        pollfd fds[2] = {{open ? report.get() : -1, POLLIN, 0}, {child_.pidfd(), POLLIN, 0}};
        const auto wait =
            child_.pidfd() < 0 ? std::min<std::chrono::milliseconds>(left, kExitCheck) : left;
        if (::poll(fds, 2, static_cast<int>(wait.count())) < 0) {
            if (errno == EINTR) continue;
            throw Error::last_os_error();
        }
        if (fds[0].revents != 0) {
            char buf[32];
            const ssize_t n = ::read(report.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                said.append(buf, static_cast<std::size_t>(n));
                const std::size_t end = said.find('\n');
                if (end != std::string::npos) {
                    if (said.substr(0, end) != expected) {
                        throw Error(fmt::format("X server reported display :{} instead of {}",
                                                said.substr(0, end), display_));
                    }
                    kelpdm::log::debug(kTarget, "X server ready", {{"x_display", display_}});
                    return;
                }
                if (said.size() > 16) throw Error("X server sent a malformed readiness report");
                continue;
            }
            open = false;  // closed without a report: the server is on its way out, or silent
        }
        if ((fds[1].revents != 0 || child_.pidfd() < 0) && !child_.is_running()) {
            throw Error("X server process died during startup");
        }
    }
}

bool XServer::is_running() {
    return child_.is_running();
}

void XServer::stop() {
    kelpdm::log::info(kTarget, "Stopping X server", {{"x_display", display_}});
    stopped_ = true;
    // The pause ends as soon as the server has gone: the next greeter's server waits for it.
    child_.signal(SIGTERM);
    if (!child_.exited_within(kStopPause)) child_.signal(SIGKILL);
    kelpdm::with_context("Failed to wait for X server", [&] { child_.wait(); });
}

XServer::~XServer() {
    if (child_.pid() < 0) return;  // moved from
    if (!stopped_) {
        try {
            stop();
        } catch (const Error& e) {
            kelpdm::log::warn(kTarget, "Failed to stop X server cleanly", {{"error", e.message()}});
        }
    }
    if (stderr_drain_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(drain_wake_.get(), &one, sizeof one);
        stderr_drain_.join();
    }
    ::unlink(authority_.c_str());
}

}  // namespace kelpdmd::x11
