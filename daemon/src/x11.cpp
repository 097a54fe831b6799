#include "x11.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>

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
constexpr auto kReadyPause = 100ms;
constexpr auto kStopPause = 500ms;

// Whether a client presenting `cookie` is admitted on `display`.
bool probe(const std::string& display, const xauth::Cookie& cookie) {
    static const char kName[] = "MIT-MAGIC-COOKIE-1";
    xcb_auth_info_t auth{};
    auth.namelen = sizeof kName - 1;
    auth.name = const_cast<char*>(kName);
    auth.datalen = static_cast<int>(cookie.bytes.size());
    auth.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(cookie.bytes.data()));
    xcb_connection_t* connection =
        xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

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

}  // namespace

std::string find_available_x_display(const std::filesystem::path& lock_dir) {
    for (int n = 0; n <= 9; ++n) {
        const auto lock = lock_dir / fmt::format(".X{}-lock", n);
        struct stat st {};
        if (::stat(lock.c_str(), &st) != 0) return fmt::format(":{}", n);
    }
    throw Error("No available X x_display found");
}

std::vector<std::string> xorg_arguments(const std::string& display, std::uint32_t vt,
                                        const std::filesystem::path& authority) {
    return {
        display, fmt::format("vt{}", vt), "-keeptty", "-noreset", "-novtswitch", "-nolisten", "tcp",
        "-auth", authority.string()};
}

XServer XServer::start(const std::string& display, std::uint32_t vt,
                       const XServerOptions& options) {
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
    std::optional<ChildProcess> child;
    try {
        child.emplace(ChildProcess::spawn(spawn));
    } catch (const Error& e) {
        ::unlink(authority.c_str());
        throw e.context("Failed to spawn Xorg");
    }
    kelpdm::log::info(kTarget, "Started Xorg",
                      {{"x_display", display}, {"vt", vt}, {"pid", child->pid()}});

    // From here the handle owns the process: leaving by an error stops it.
    XServer server(display, vt, std::move(*child), cookie, authority);
    server.start_drain(options.stderr_sink);
    server.wait_ready();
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

void XServer::wait_ready() {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() - started >= kReadyLimit) {
            throw Error("X server failed to become ready within 10s");
        }
        if (probe(display_, cookie_)) {
            kelpdm::log::debug(kTarget, "X server ready", {{"x_display", display_}});
            return;
        }
        std::this_thread::sleep_for(kReadyPause);
        if (!child_.is_running()) throw Error("X server process died during startup");
    }
}

bool XServer::is_running() {
    return child_.is_running();
}

void XServer::stop() {
    kelpdm::log::info(kTarget, "Stopping X server", {{"x_display", display_}});
    stopped_ = true;
    kelpdm::with_context("Failed to wait for X server", [&] { child_.terminate(kStopPause); });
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
