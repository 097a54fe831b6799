#include "vt.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"
#include "kelpdm/log.hpp"

namespace kelpdmd::vt {

namespace {

using kelpdm::Error;

constexpr const char* kTarget = "kelpdmd::vt";

// Open only for the call. O_NOCTTY: the daemon is a session leader without a terminal, and
// opening one must not make it the daemon's controlling terminal.
kelpdm::UniqueFd open_console(const std::filesystem::path& console) {
    kelpdm::UniqueFd fd(::open(console.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw Error::last_os_error().context("Failed to open " + console.string());
    return fd;
}

Error ioctl_error(std::string what) {
    return Error(kelpdm::ErrorKind::Os, what + ": " + kelpdm::os_error_text(errno));
}

// The group "tty", or Debian's fixed id of it should the lookup fail.
gid_t tty_group() {
    gid_t gid = 5;
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r("tty", &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        gid = found->gr_gid;
    }
    return gid;
}

}  // namespace

std::uint32_t find_unused_vt(const std::filesystem::path& console) {
    const kelpdm::UniqueFd fd = open_console(console);
    int n = 0;
    if (::ioctl(fd.get(), VT_OPENQRY, &n) != 0) throw ioctl_error("VT_OPENQRY ioctl failed");
    if (n < 1) throw Error("No unused VT available");
    kelpdm::log::debug(kTarget, fmt::format("Found unused VT: {}", n));
    return static_cast<std::uint32_t>(n);
}

void switch_to_vt(std::uint32_t vt, const std::filesystem::path& console) {
    const kelpdm::UniqueFd fd = open_console(console);
    if (::ioctl(fd.get(), VT_ACTIVATE, static_cast<unsigned long>(vt)) != 0) {
        throw ioctl_error(fmt::format("VT_ACTIVATE failed for VT {}", vt));
    }
    int rc;
    do {
        rc = ::ioctl(fd.get(), VT_WAITACTIVE, static_cast<unsigned long>(vt));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw ioctl_error(fmt::format("VT_WAITACTIVE failed for VT {}", vt));
    kelpdm::log::info(kTarget, fmt::format("Switched to VT {}", vt));
}

void reset_terminal(std::uint32_t vt, const std::filesystem::path& tty_prefix) {
    const std::string path = tty_prefix.string() + std::to_string(vt);
    // Everything below goes through this one descriptor, which the hang-up at the end closes
    // along with every other: the file cannot change under the calls. O_NONBLOCK: the open
    // never waits for the line.
    kelpdm::UniqueFd tty(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // No such terminal: nobody can hold it, and an X server to be started there says itself
    // that it cannot.
    if (!tty && errno == ENOENT) return;
    struct stat st {};
    if (!tty || ::fstat(tty.get(), &st) != 0) {
        throw Error::last_os_error().context("Failed to give back TTY " + path);
    }
    if (!S_ISCHR(st.st_mode)) throw Error("Failed to give back TTY " + path + ": not a terminal");
    if (::fchown(tty.get(), 0, tty_group()) != 0) {
        throw Error::last_os_error().context("Failed to give back TTY " + path);
    }
    // A named entry that the owner of the moment added would outlive the mode: chmod changes
    // only the ACL's mask, which still lets the entry write. ENODATA: there is none; ENOTSUP:
    // the file system keeps none (devpts).
    if (::fremovexattr(tty.get(), "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
        throw Error::last_os_error().context("Failed to remove the ACL of TTY " + path);
    }
    if (::fchmod(tty.get(), 0620) != 0) {
        throw Error::last_os_error().context("Failed to give back TTY " + path);
    }
    // Descriptors opened while the terminal was someone else's would still read and write it,
    // where the next X server and greeter run: the hang-up leaves them dead. Last, so that
    // one opened in the moments before the owner and mode changed dies too.
    if (::ioctl(tty.get(), TIOCVHANGUP) != 0) {
        throw Error::last_os_error().context("Failed to hang up TTY " + path);
    }
}

}  // namespace kelpdmd::vt
