#include "vt.hpp"

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>

#include <cerrno>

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

}  // namespace kelpdmd::vt
