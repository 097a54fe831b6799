#include "x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "kelpdm/framing.hpp"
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

// The lock file by which other X servers know that the display is taken: the server's pid in
// the X servers' own format (ten columns and a newline), readable by all. The server holds the
// display's sockets already, so whatever is at the lock's path (a stale lock, a file of another
// account that claims the display, a link) is replaced, never followed: the file is written
// under a fresh name of its own and renamed into place.
std::filesystem::path write_lock(const std::filesystem::path& dir, const std::string& number,
                                 pid_t pid) {
    const auto lock = dir / fmt::format(".X{}-lock", number);
    std::string temp = (dir / fmt::format(".kelpdm-X{}-lock.XXXXXX", number)).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) throw Error::last_os_error();
    try {
        if (::fchmod(fd.get(), 0444) != 0) throw Error::last_os_error();
        kelpdm::write_all(fd.get(), fmt::format("{:>10}\n", pid));
        if (::close(fd.release()) != 0) throw Error::last_os_error();
        if (::rename(temp.c_str(), lock.c_str()) != 0) throw Error::last_os_error();
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    return lock;
}

// Removes the lock file at `lock` if it is still the one written for `pid` (ours, with that
// pid): a lock that another server has put there since is left alone.
void remove_lock(const std::filesystem::path& lock, pid_t pid) {
    UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    char buf[32];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return;
    if (std::string_view(buf, static_cast<std::size_t>(n)) != fmt::format("{:>10}\n", pid)) return;
    ::unlink(lock.c_str());
}

bool is_display_number(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The authority file given to a server that chooses its display: a name of its own for each
// start, as the file must stay for the server's whole life (the server reads it only when the
// first client comes, and while it has read no cookie it admits every local client).
std::string starting_authority_name() {
    static std::atomic<unsigned> starts{0};
    return fmt::format("X-starting-{}-{}", ::getpid(), starts++);
}

}  // namespace

std::vector<std::string> xorg_arguments(const std::optional<std::string>& display, std::uint32_t vt,
                                        const std::filesystem::path& authority) {
    std::vector<std::string> args = {fmt::format("vt{}", vt),
                                     "-keeptty",
                                     "-noreset",
                                     "-novtswitch",
                                     "-nolisten",
                                     "tcp",
                                     "-auth",
                                     authority.string(),
                                     "-displayfd",
                                     std::to_string(kReadyFd)};
    if (display) args.insert(args.begin(), *display);
    return args;
}

XServer XServer::start(const std::optional<std::string>& display, std::uint32_t vt,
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
    // The server takes every cookie of its file whatever display the entry names; a display
    // that the server chooses gets a file for clients under its own number once it is known.
    const auto authority = options.authority_dir / (display ? "X" + xauth::display_number(*display)
                                                            : starting_authority_name());
    xauth::write_file(authority, display.value_or(":"), cookie, self);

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
    if (display) {
        kelpdm::log::info(kTarget, "Started Xorg",
                          {{"x_display", *display}, {"vt", vt}, {"pid", child->pid()}});
    } else {
        kelpdm::log::info(kTarget, "Started Xorg", {{"vt", vt}, {"pid", child->pid()}});
    }

    // From here the handle owns the process: leaving by an error stops it.
    XServer server(display.value_or(""), vt, std::move(*child), cookie, authority);
    server.start_drain(options.stderr_sink);
    const std::string number = server.wait_ready(report);
    if (!display) server.settle_display(number, options);
    server.take_lock(number, options.lock_dir);
    kelpdm::log::debug(kTarget, "X server ready", {{"x_display", server.display_}});
    return server;
}

// The server reports its readiness on a pipe, and a server that does so makes no lock file
// of its own (whether it was given its display or chose it): the handle writes it.
void XServer::take_lock(const std::string& number, const std::filesystem::path& lock_dir) {
    try {
        lock_ = write_lock(lock_dir, number, pid());
    } catch (const Error& e) {
        // The server holds the display by its sockets all the same.
        kelpdm::log::warn(kTarget, "Failed to write the display's lock file",
                          {{"x_display", display_}, {"error", e.message()}});
    }
}

void XServer::settle_display(const std::string& number, const XServerOptions& options) {
    display_ = ":" + number;
    kelpdm::log::info(kTarget, "X server chose display", {{"x_display", display_}, {"pid", pid()}});
    // The server's own file stays where the server reads it.
    server_authority_ = authority_;
    authority_ = options.authority_dir / ("X" + number);
    xauth::write_file(authority_, display_, cookie_, xauth::Owner{::geteuid(), ::getegid()});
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
      server_authority_(std::move(other.server_authority_)),
      lock_(std::move(other.lock_)),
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
// nothing here blocks beyond the limit. Returns the display number reported.
std::string XServer::wait_ready(const UniqueFd& report) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    const std::optional<std::string> expected =
        display_.empty() ? std::nullopt : std::optional(xauth::display_number(display_));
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
                    std::string number = said.substr(0, end);
                    if (!expected && !is_display_number(number)) {
                        throw Error("X server sent a malformed readiness report");
                    }
                    if (expected && number != *expected) {
                        throw Error(fmt::format("X server reported display :{} instead of {}",
                                                number, display_));
                    }
                    return number;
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
    release_lock();
}

void XServer::release_lock() noexcept {
    if (!lock_) return;
    remove_lock(*lock_, child_.pid());
    lock_.reset();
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
    if (server_authority_) ::unlink(server_authority_->c_str());
}

}  // namespace kelpdmd::x11
