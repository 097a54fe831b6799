// The desktop sessions installed on the machine and the users who may log in. Both lists are
// read anew on every call, sorted by name in byte order; nothing here fails or logs: whatever
// cannot be read is passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelpdm/protocol.hpp"

namespace kelpdmd::sessions {

struct SessionDir {
    std::filesystem::path path;
    std::string session_type;  // "x11" or "wayland"
};

// /usr/share/xsessions, /usr/local/share/xsessions (x11), then /usr/share/wayland-sessions,
// /usr/local/share/wayland-sessions (wayland).
const std::vector<SessionDir>& default_session_dirs();

inline constexpr const char* kPasswdPath = "/etc/passwd";
inline constexpr const char* kAccountsServiceIcons = "/var/lib/AccountsService/icons";

std::vector<kelpdm::SessionInfo> list_sessions(
    const std::vector<SessionDir>& dirs = default_session_dirs());

// None when the file's name does not end in ".desktop", it cannot be read as UTF-8, or it has
// no "Exec=" line.
std::optional<kelpdm::SessionInfo> parse_desktop_file(const std::filesystem::path& path,
                                                      std::string_view session_type);

// Users with ids 1000 to 60000 and a shell that is neither "nologin" nor "false"; a line that
// is not UTF-8 is passed over. `icons_dir` holds the per-user pictures tried after ~/.face and
// ~/.face.icon.
std::vector<kelpdm::UserInfo> list_users(
    const std::filesystem::path& passwd = kPasswdPath,
    const std::filesystem::path& icons_dir = kAccountsServiceIcons);

}  // namespace kelpdmd::sessions
