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

namespace {

// Authority-file entries encoded in memory, in the file's format.
class Encoder {
  public:
    Encoder() : file_(::open_memstream(&buffer_, &size_)) {
        if (file_ == nullptr) throw Error::last_os_error();
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(buffer_);
    }
    void add(const Xauth& entry) {
        // XauWriteAuth takes a pointer to a mutable entry but only reads it.
        if (XauWriteAuth(file_, const_cast<Xauth*>(&entry)) != 1)
            throw Error("Failed to encode X authority entry");
    }
    std::string text() {
        if (std::fflush(file_) != 0) throw Error::last_os_error();
        return std::string(buffer_, size_);
    }

  private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    FILE* file_;
};

struct OurEntries {
    std::string host;
    std::string number;
};

// Whether `entry` belongs to the display that `ours` describes: the same display number, on
// this host by name or for any address.
bool same_display(const Xauth& entry, const OurEntries& ours) {
    const std::string_view number(entry.number, entry.number_length);
    const std::string_view address(entry.address, entry.address_length);
    if (number != ours.number) return false;
    return entry.family == FamilyWild || (entry.family == FamilyLocal && address == ours.host);
}

void add_ours(Encoder& out, const OurEntries& ours, const Cookie& cookie) {
    std::string host = ours.host;
    std::string number = ours.number;
    std::string name = kCookieName;
    std::string data(cookie.bytes.begin(), cookie.bytes.end());
    std::string empty;
    auto add = [&](unsigned short family, std::string& address) {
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
        out.add(entry);
    };
    add(FamilyLocal, host);
    add(FamilyWild, empty);
}

// The entries of the file at `path` that are not for `ours`' display, encoded again; none
// when there is no file. A symbolic link or anything but a regular file is refused.
void add_others(Encoder& out, const std::filesystem::path& path, const OurEntries& ours) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return;
        throw Error::last_os_error();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error::last_os_error();
    if (!S_ISREG(st.st_mode)) throw Error::os(EINVAL);
    FILE* file = ::fdopen(fd.get(), "rb");
    if (file == nullptr) throw Error::last_os_error();
    fd.release();
    struct Closer {
        FILE* file;
        ~Closer() { std::fclose(file); }
    } closer{file};
    while (Xauth* entry = XauReadAuth(file)) {
        struct Disposer {
            Xauth* entry;
            ~Disposer() { XauDisposeAuth(entry); }
        } disposer{entry};
        if (!same_display(*entry, ours)) out.add(*entry);
    }
}

// `content` in a new file that takes the place of `path`, never through a link at `path`.
void replace_file(const std::filesystem::path& path, const std::string& content,
                  const std::optional<Owner>& owner) {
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
}

// The file's standard lock (its "-c" and "-l" companions), held while it lives.
class AuthorityLock {
  public:
    explicit AuthorityLock(const std::filesystem::path& path) : path_(path) {
        // Up to three tries a second apart; a lock left for more than ten seconds is stale.
        const int rc = XauLockAuth(path_.c_str(), 3, 1, 10);
        if (rc == LOCK_ERROR) throw Error::last_os_error();
        if (rc == LOCK_TIMEOUT) throw Error("Timed out waiting for its lock");
    }
    AuthorityLock(const AuthorityLock&) = delete;
    AuthorityLock& operator=(const AuthorityLock&) = delete;
    ~AuthorityLock() { XauUnlockAuth(path_.c_str()); }

  private:
    std::filesystem::path path_;
};

}  // namespace

std::string entries(const std::string& display, const Cookie& cookie) {
    Encoder out;
    add_ours(out, OurEntries{host_name(), display_number(display)}, cookie);
    return out.text();
}

void merge_file(const std::filesystem::path& path, const std::string& display,
                const Cookie& cookie) {
    kelpdm::with_context("Failed to write X authority file " + path.string(), [&] {
        const OurEntries ours{host_name(), display_number(display)};
        AuthorityLock lock(path);
        Encoder out;
        add_others(out, path, ours);
        add_ours(out, ours, cookie);
        const std::string content = out.text();
        replace_file(path, content, std::nullopt);
    });
}

void write_entries(const std::filesystem::path& path, const std::string& content,
                   const std::optional<Owner>& owner) {
    kelpdm::with_context("Failed to write X authority file " + path.string(),
                         [&] { replace_file(path, content, owner); });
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
