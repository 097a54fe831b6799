#include "sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <system_error>
#include <thread>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"
#include "kelpdm/file.hpp"
#include "kelpdm/utf8.hpp"

namespace kelpdmd::sessions {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

// The whole file when it can be read and is UTF-8; callers pass over anything else.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
    try {
        std::string text = kelpdm::read_file(path);
        if (!kelpdm::is_utf8(text)) return std::nullopt;
        return text;
    } catch (const kelpdm::Error&) {
        return std::nullopt;
    }
}

// Lines split at "\n", each without one "\r" before it; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point that starts at s[i] of valid UTF-8, and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return len = 1, c;
    if (c < 0xE0) return len = 2, char32_t((c & 0x1F) << 6 | (b(1) & 0x3F));
    if (c < 0xF0) return len = 3, char32_t((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
    return len = 4,
           char32_t((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F));
}

// Start of the code point that ends just before s[end].
std::size_t previous_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && is_white_space(decode_at(s, begin, len))) begin += len;
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = previous_start(s, end);
        if (!is_white_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

struct EntryKeys {
    std::optional<std::string> name, comment, exec;
};

// Only these three keys count, wherever they stand: the last occurrence wins.
EntryKeys scan_entry(std::string_view text) {
    EntryKeys keys;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.starts_with("Name=")) {
            keys.name = std::string(line.substr(5));
        } else if (line.starts_with("Comment=")) {
            keys.comment = std::string(line.substr(8));
        } else if (line.starts_with("Exec=")) {
            keys.exec = std::string(line.substr(5));
        }
    }
    return keys;
}

// The seven fields of a password-file line that count (the fields beyond them are ignored);
// none when the line has fewer.
std::optional<std::array<std::string_view, 7>> passwd_fields(std::string_view line) {
    std::array<std::string_view, 7> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto colon = line.find(':');
        fields[i] = line.substr(0, colon);
        if (colon == std::string_view::npos) {
            if (i + 1 < fields.size()) return std::nullopt;
        } else {
            line.remove_prefix(colon + 1);
        }
    }
    return fields;
}

// A decimal user id with an optional "+" in front; nothing else, no overflow.
std::optional<std::uint32_t> parse_uid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return uid;
}

// Finds the first picture candidate of each user whose status can be read, for all users of
// one call. The candidates are the same paths as ever and are looked at in the same order; what
// a large list makes cheap is the way there: the icon directory is opened once, so that a
// user's name is then looked up in it alone instead of walking the whole path again. Shared by
// the threads of one call, each with a path buffer of its own.
class AvatarFinder {
  public:
    explicit AvatarFinder(const std::filesystem::path& icons_dir) : icons_(icons_dir.string()) {
        icons_dir_.reset(::open(icons_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // A directory that is missing, or a file in its place, holds no name; on any other
        // failure each path is tried whole, as it would be without the directory at hand.
        icons_absent_ = !icons_dir_ && (errno == ENOENT || errno == ENOTDIR);
        icons_ += '/';
    }

    std::optional<std::string> find(std::string_view name, std::string_view home,
                                    std::string& path) const {
        for (const std::string_view file : {".face", ".face.icon"}) {
            // As std::filesystem::path joins them: a separator unless the home is empty or
            // ends in one.
            path.assign(home);
            if (!home.empty() && !home.ends_with('/')) path += '/';
            path += file;
            if (status_readable(path)) return path;
        }
        path.assign(icons_).append(name);
        if (icons_dir_ && plain_name(name)) {
            struct stat st;
            if (::fstatat(icons_dir_.get(), path.c_str() + icons_.size(), &st, 0) == 0) {
                return path;
            }
        } else if (!icons_absent_ && status_readable(path)) {
            return path;
        }
        return std::nullopt;
    }

    void find_all(std::span<kelpdm::UserInfo> users) const {
        std::string path;
        for (kelpdm::UserInfo& user : users) user.avatar = find(user.name, user.home, path);
    }

  private:
    static bool status_readable(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    // One entry of the directory itself: looked up in it, it names what the whole path names.
    // A name that climbs (".."), stays (".", ""), descends ("/") or would be cut short at a
    // NUL byte is looked up through the whole path instead.
    static bool plain_name(std::string_view name) {
        return !name.empty() && name != "." && name != ".." &&
               name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
    }

    std::string icons_;  // the directory and a separator, as the candidate paths begin
    kelpdm::UniqueFd icons_dir_;
    bool icons_absent_ = false;
};

// The status queries of the pictures are most of a long list's cost, up to three path walks
// a user (and on a network file system a round trip each): past a few hundred users they are
// shared among a few threads, which end before the list is returned. A thread that cannot be
// started leaves its share to the calling thread.
void find_avatars(std::vector<kelpdm::UserInfo>& users, const std::filesystem::path& icons_dir) {
    constexpr std::size_t kUsersPerThread = 256;
    constexpr std::size_t kMostThreads = 4;
    const AvatarFinder finder(icons_dir);
    const std::size_t shares = std::clamp<std::size_t>(users.size() / kUsersPerThread, 1,
                                                       kMostThreads);
    const std::size_t share = (users.size() + shares - 1) / shares;
    std::vector<std::jthread> helpers;
    std::vector<std::span<kelpdm::UserInfo>> left_over;
    for (std::size_t begin = share; begin < users.size(); begin += share) {
        const std::span<kelpdm::UserInfo> part(users.data() + begin,
                                               std::min(share, users.size() - begin));
        try {
            helpers.emplace_back([&finder, part] { finder.find_all(part); });
        } catch (const std::system_error&) {
            left_over.push_back(part);
        }
    }
    finder.find_all(std::span(users.data(), std::min(share, users.size())));
    for (const auto& part : left_over) finder.find_all(part);
}

std::optional<kelpdm::UserInfo> parse_passwd_line(std::string_view line) {
    const auto fields = passwd_fields(line);
    if (!fields) return std::nullopt;
    const auto& f = *fields;
    auto uid = parse_uid(f[2]);
    if (!uid || *uid < 1000 || *uid > 60000) return std::nullopt;
    std::string_view shell = f[6];
    if (shell.find("nologin") != std::string_view::npos ||
        shell.find("false") != std::string_view::npos) {
        return std::nullopt;
    }
    kelpdm::UserInfo user;
    user.name = std::string(f[0]);
    user.home = std::string(f[5]);
    if (!f[4].empty()) user.full_name = std::string(f[4].substr(0, f[4].find(',')));
    return user;
}

template <class T>
void sort_by_name(std::vector<T>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const T& a, const T& b) { return a.name < b.name; });
}

}  // namespace

const std::vector<SessionDir>& default_session_dirs() {
    static const std::vector<SessionDir> dirs{
        {"/usr/share/xsessions", "x11"},
        {"/usr/local/share/xsessions", "x11"},
        {"/usr/share/wayland-sessions", "wayland"},
        {"/usr/local/share/wayland-sessions", "wayland"},
    };
    return dirs;
}

std::optional<kelpdm::SessionInfo> parse_desktop_file(const std::filesystem::path& path,
                                                      std::string_view session_type) {
    std::string file_name = path.filename().string();
    if (!kelpdm::is_utf8(file_name) || !file_name.ends_with(kDesktopSuffix)) return std::nullopt;
    auto text = read_utf8(path);
    if (!text) return std::nullopt;
    EntryKeys keys = scan_entry(*text);
    if (!keys.exec) return std::nullopt;

    kelpdm::SessionInfo info;
    info.id = file_name.substr(0, file_name.size() - kDesktopSuffix.size());
    info.name = keys.name ? std::move(*keys.name) : info.id;
    info.comment = std::move(keys.comment);
    info.exec = std::move(*keys.exec);
    info.session_type = std::string(session_type);
    return info;
}

std::vector<kelpdm::SessionInfo> list_sessions(const std::vector<SessionDir>& dirs) {
    std::vector<kelpdm::SessionInfo> sessions;
    for (const auto& dir : dirs) {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir.path, ec), end;
        // A listing error ends this directory: what was listed before it still counts.
        for (; !ec && it != end; it.increment(ec)) {
            if (auto info = parse_desktop_file(it->path(), dir.session_type)) {
                sessions.push_back(std::move(*info));
            }
        }
    }
    sort_by_name(sessions);
    return sessions;
}

std::vector<kelpdm::UserInfo> list_users(const std::filesystem::path& passwd,
                                         const std::filesystem::path& icons_dir) {
    std::vector<kelpdm::UserInfo> users;
    std::string text;
    try {
        text = kelpdm::read_file(passwd);
    } catch (const kelpdm::Error&) {
        return users;
    }
    users.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    for (std::string_view line : split_lines(text)) {
        // Each user may write bytes of their choice into their own GECOS field (chfn -r): a
        // line that is not UTF-8 costs that line alone, never the list of everybody else.
        if (!kelpdm::is_utf8(line)) continue;
        if (auto user = parse_passwd_line(line)) users.push_back(std::move(*user));
    }
    find_avatars(users, icons_dir);
    sort_by_name(users);
    return users;
}

}  // namespace kelpdmd::sessions
