// The picture the wallpaper tool kelpbg shows on the desktop, so the greeter can show it too:
// read from the tool's playlist state and configuration (never written), else the greeter's
// configured fallback. Every failure on the way is passed over silently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpdm::greeter {

// What the password database says about a user.
struct Account {
    std::uint32_t uid = 0;
    std::string home;  // as text, invalid UTF-8 replaced
};

// The user of that name; none when the database does not know them.
std::optional<Account> lookup_account(const std::string& name);

// Where the tool's files are. The greeter uses the defaults; tests point them at fixtures.
struct KelpbgLocations {
    // In the directory named by XDG_RUNTIME_DIR, or in user_runtime_root/<uid>/ for a user.
    std::string state_file_name = "kelpbg-state.json";
    std::string user_runtime_root = "/run/user";
    // Joined to a user's home directory.
    std::string user_config = ".config/kelpbg/config.toml";
    std::string system_config = "/etc/kelpbg/config.toml";
    std::function<std::optional<Account>(const std::string&)> find_account = lookup_account;
};

// The tool's playlist state (JSON).
struct PlaylistState {
    std::string source;               // read, not used
    std::vector<std::string> images;  // the playlist
    std::uint64_t current_index = 0;  // into images: the picture on show
    bool shuffled = false;            // read, not used

    // Throws kelpdm::Error for anything but an object with the three required members of the
    // right types (and `shuffled`, when given, a boolean); a member given twice is an error,
    // members of other names are ignored.
    static PlaylistState parse(std::string_view json);
    // The runtime directory's file, else the given user's; none when neither reads and parses.
    static std::optional<PlaylistState> load(const std::optional<std::string>& user,
                                             const KelpbgLocations& where = {});

    friend bool operator==(const PlaylistState&, const PlaylistState&) = default;
};

struct GeneralConfig {
    std::string mode = "fill";  // read, not used

    friend bool operator==(const GeneralConfig&, const GeneralConfig&) = default;
};

struct DefaultConfig {
    std::string source;  // a picture or a directory of pictures; empty: none

    friend bool operator==(const DefaultConfig&, const DefaultConfig&) = default;
};

// The tool's configuration (TOML): [general] and [default], each also as an inline table or
// as an array whose first element is its one value.
struct KelpbgConfig {
    GeneralConfig general{.mode = ""};  // "fill" only when the table is there without `mode`
    DefaultConfig default_config;

    // Throws kelpdm::Error on a TOML error or a value of the wrong type.
    static KelpbgConfig parse(std::string_view toml);
    // The given user's file, else the system-wide one; none when neither reads and parses.
    static std::optional<KelpbgConfig> load(const std::optional<std::string>& user,
                                            const KelpbgLocations& where = {});

    friend bool operator==(const KelpbgConfig&, const KelpbgConfig&) = default;
};

// A leading "~" (followed by "/" or nothing) becomes the home directory (HOME, else the
// password database), "$NAME" and "${NAME}" the variable's value. When any lookup fails (an
// unset variable, a value that is not UTF-8, no home) the input comes back unchanged as a whole.
std::string expand_path(std::string_view path);

struct WallpaperResolver {
    std::string fallback;  // the picture when the tool's files name none
    KelpbgLocations where = {};

    // The playlist's current picture if it exists, else the configured source (the first
    // picture by name of a source directory, or an existing source file), else the fallback.
    // Always a path; whether it opens is the background's concern. Logs which one it took
    // (target kelpdm_greeter::kelpbg).
    std::string resolve(const std::optional<std::string>& user = std::nullopt) const;
};

}  // namespace kelpdm::greeter
