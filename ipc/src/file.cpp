/*
 * Reads a whole file into a string 8 KiB at a time. Reads interrupted by a signal are retried, and
 * an open or read failure throws the OS error.
 */
#include "kelpdm/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"

namespace kelpdm {

std::string read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw Error::last_os_error();
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error::last_os_error();
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace kelpdm
