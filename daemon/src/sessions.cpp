#include "sessions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "kelpdm/error.hpp"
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

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        line.remove_prefix(colon + 1);
    }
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

bool status_readable(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> find_avatar(std::string_view name, std::string_view home,
                                       const std::filesystem::path& icons_dir) {
    std::filesystem::path home_path(home);
    const std::filesystem::path candidates[] = {
        home_path / ".face", home_path / ".face.icon",
        std::filesystem::path(icons_dir.string() + "/" + std::string(name))};
    for (const auto& candidate : candidates) {
        if (status_readable(candidate)) return candidate.string();
    }
    return std::nullopt;
}

std::optional<kelpdm::UserInfo> parse_passwd_line(std::string_view line,
                                                  const std::filesystem::path& icons_dir) {
    auto fields = split_fields(line);
    if (fields.size() < 7) return std::nullopt;
    auto uid = parse_uid(fields[2]);
    if (!uid || *uid < 1000 || *uid > 60000) return std::nullopt;
    std::string_view shell = fields[6];
    if (shell.find("nologin") != std::string_view::npos ||
        shell.find("false") != std::string_view::npos) {
        return std::nullopt;
    }
    kelpdm::UserInfo user;
    user.name = std::string(fields[0]);
    user.home = std::string(fields[5]);
    if (!fields[4].empty()) user.full_name = std::string(fields[4].substr(0, fields[4].find(',')));
    user.avatar = find_avatar(fields[0], fields[5], icons_dir);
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
    for (std::string_view line : split_lines(text)) {
        // Each user may write bytes of their choice into their own GECOS field (chfn -r): a
        // line that is not UTF-8 costs that line alone, never the list of everybody else.
        if (!kelpdm::is_utf8(line)) continue;
        if (auto user = parse_passwd_line(line, icons_dir)) users.push_back(std::move(*user));
    }
    sort_by_name(users);
    return users;
}

}  // namespace kelpdmd::sessions
