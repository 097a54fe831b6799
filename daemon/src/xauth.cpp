#include "xauth.hpp"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"

namespace kelpdmd::xauth {

namespace {

using kelpdm::Error;
using kelpdm::UniqueFd;

constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) throw Error::last_os_error();
    return buf;
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error::last_os_error();
        if (n == 0) throw Error(kelpdm::ErrorKind::WriteZero, "failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
}

// A new file beside `path`, created exclusively (so never through a link), mode 0600.
std::pair<UniqueFd, std::filesystem::path> create_temporary(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint32_t salt = 0;
        if (::getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
            salt = static_cast<std::uint32_t>(::getpid()) * 2654435761u + attempt;
        }
        std::filesystem::path temp =
            path.parent_path() / fmt::format(".{}.{:08x}", path.filename().string(), salt);
        UniqueFd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return {std::move(fd), std::move(temp)};
        if (errno != EEXIST) throw Error::last_os_error();
    }
    throw Error::os(EEXIST);
}

}  // namespace

Cookie generate() {
    Cookie cookie;
    std::size_t got = 0;
    while (got < cookie.bytes.size()) {
        const ssize_t n = ::getrandom(cookie.bytes.data() + got, cookie.bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw Error::last_os_error().context("Failed to generate X authorization cookie");
        got += static_cast<std::size_t>(n);
    }
    return cookie;
}

std::string display_number(const std::string& display) {
    const std::size_t colon = display.rfind(':');
    std::string number = colon == std::string::npos ? display : display.substr(colon + 1);
    return number.substr(0, number.find('.'));
}

std::string entries(const std::string& display, const Cookie& cookie) {
    std::string host = host_name();
    std::string number = display_number(display);
    std::string name = kCookieName;
    std::string data(cookie.bytes.begin(), cookie.bytes.end());
    std::string empty;

    // The stream writes into `buffer`, which is ours to free once the stream is closed.
    struct MemoryStream {
        char* buffer = nullptr;
        std::size_t size = 0;
        FILE* file = ::open_memstream(&buffer, &size);
        ~MemoryStream() {
            if (file != nullptr) std::fclose(file);
            std::free(buffer);
        }
    } stream;
    if (stream.file == nullptr) throw Error::last_os_error();
    auto write_entry = [&](unsigned short family, std::string& address) {
        Xauth entry{};
        entry.family = family;
        entry.address_length = static_cast<unsigned short>(address.size());
        entry.address = address.data();
        entry.number_length = static_cast<unsigned short>(number.size());
        entry.number = number.data();
        entry.name_length = static_cast<unsigned short>(name.size());
        entry.name = name.data();
        entry.data_length = static_cast<unsigned short>(data.size());
        entry.data = data.data();
        if (XauWriteAuth(stream.file, &entry) != 1)
            throw Error("Failed to encode X authority entry");
    };
    write_entry(FamilyLocal, host);
    write_entry(FamilyWild, empty);
    if (std::fflush(stream.file) != 0) throw Error::last_os_error();
    return std::string(stream.buffer, stream.size);
}

void write_entries(const std::filesystem::path& path, const std::string& content,
                   const std::optional<Owner>& owner) {
    kelpdm::with_context("Failed to write X authority file " + path.string(), [&] {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error::os(ELOOP);
        auto [fd, temp] = create_temporary(path);
        try {
            if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
                throw Error::last_os_error();
            }
            // The creation mode passed the umask; make it exactly 0600.
            if (::fchmod(fd.get(), 0600) != 0) throw Error::last_os_error();
            write_all(fd.get(), content);
            if (::close(fd.release()) != 0) throw Error::last_os_error();
            // rename replaces a link that appeared at `path` meanwhile instead of following it.
            if (::rename(temp.c_str(), path.c_str()) != 0) throw Error::last_os_error();
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    });
}

void write_file(const std::filesystem::path& path, const std::string& display, const Cookie& cookie,
                const std::optional<Owner>& owner) {
    write_entries(path, entries(display, cookie), owner);
}

void ensure_directory(const std::filesystem::path& path, mode_t mode,
                      const std::optional<Owner>& owner) {
    kelpdm::with_context("Failed to create directory " + path.string(), [&] {
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw Error::last_os_error();
        // O_NOFOLLOW: a link standing in for the directory is refused, not followed.
        UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) throw Error::last_os_error();
        if (owner && ::fchown(dir.get(), owner->uid, owner->gid) != 0) throw Error::last_os_error();
        if (::fchmod(dir.get(), mode) != 0) throw Error::last_os_error();
    });
}

}  // namespace kelpdmd::xauth
