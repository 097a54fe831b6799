/*
 * Chooses the wallpaper path from kelpbg's JSON playlist state and TOML configuration. resolve
 * tries the playlist's current image, then the configured source (the first picture by name of a
 * directory, or a file), then the fallback. Each path read from those files goes through
 * expand_path, which substitutes $NAME and ${NAME} from the environment and a leading tilde from
 * the home directory. Files are read through read_record, which turns every exception into none,
 * so a missing or broken file only moves the search on. A user's files are found through
 * KelpbgLocations::find_account, which tests can replace.
 */
#include "kelpbg.hpp"

#include <dirent.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include <kelpdm/error.hpp>
#include <kelpdm/log.hpp>
#include <kelpdm/logform.hpp>
#include <kelpdm/utf8.hpp>
#include <nlohmann/json.hpp>

#include "decode.hpp"
#include "toml_records.hpp"

namespace kelpdm::greeter {
namespace {

constexpr std::string_view kTarget = "kelpdm_greeter::kelpbg";

// --- the environment and the password database ----------------------------------------------

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const std::string& name) {
    // Such names can never be set; getenv would read them cut short.
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const char* value = std::getenv(name.c_str());
    // A value that is not valid UTF-8 counts as unset, so expand_variables then gives up on the
    // whole path.
    if (value == nullptr || !is_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Calls the reentrant lookup with a buffer that starts at 4096 bytes and doubles on ERANGE: 4096,
// 8192 and so on up to 1048576. An ERANGE at that size ends as none. The entry's string pointers
// point into `buffer`, so the caller must keep it alive while reading them.
template <class Lookup>
std::optional<passwd> password_entry(std::vector<char>& buffer, Lookup&& lookup) {
    buffer.resize(4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // rc 0 with a null result means the database has no such entry.
        if (rc != 0 || found == nullptr) return std::nullopt;
        return entry;
    }
}

// HOME when it is set and not empty, else the password database's entry of this process's user.
std::optional<std::string> home_directory() {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return utf8_lossy(home);
    }
    std::vector<char> buffer;
    const auto entry = password_entry(buffer, [](passwd* e, char* b, std::size_t n, passwd** f) {
        return ::getpwuid_r(::getuid(), e, b, n, f);
    });
    if (!entry || entry->pw_dir == nullptr) return std::nullopt;
    return utf8_lossy(entry->pw_dir);
}

// --- files ------------------------------------------------------------------------------------

// The path's metadata can be read (following links). A path with a NUL in it names no file.
bool path_stat(const std::string& path, struct stat& st) {
    // The NUL check comes first because c_str would stop there and stat would see a different,
    // shorter path.
    return !has_inner_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return path_stat(path, st);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return path_stat(path, st) && S_ISDIR(st.st_mode);
}

constexpr std::array<std::string_view, 5> kPictureExtensions = {"jpg", "jpeg", "png", "bmp",
                                                                "webp"};

// For example, "Beach.JPG" yields ".JPG", then "JPG" after the dot is removed, then "jpg" after
// lowering. Only ASCII bytes are lowered; any other byte is compared as it stands.
bool has_picture_extension(const std::filesystem::path& path) {
    std::string ext = utf8_lossy(path.extension().native());
    if (ext.empty()) return false;
    ext.erase(0, 1);  // the dot
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return c < 0x80 ? char(std::tolower(c)) : char(c); });
    return std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) !=
           kPictureExtensions.end();
}

struct DirRelease {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The first entry of the directory, by name, whose extension names a picture format; the
// entry's kind is not looked at. An entry that cannot be read is passed over and the listing
// goes on (the file systems move past what they failed to read); only a listing that fails
// over and over is given up. None when it cannot be listed or holds no such entry.
std::optional<std::string> first_picture(const std::string& dir) {
    // The unique_ptr closes the stream on every return below.
    const std::unique_ptr<DIR, DirRelease> stream(::opendir(dir.c_str()));  // close-on-exec
    if (!stream) return std::nullopt;
    constexpr int kFailuresInARow = 64;
    std::vector<std::string> pictures;
    // `failures` counts consecutive readdir errors and is reset by each successful read. After 64
    // in a row the loop stops, and the pictures collected so far are still used.
    for (int failures = 0; failures < kFailuresInARow;) {
        // readdir returns null both at the end and on an error. Only errno, cleared here, tells
        // the two apart.
        errno = 0;
        const struct dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno == 0) break;  // the end
            ++failures;
            continue;
        }
        failures = 0;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const std::filesystem::path path = std::filesystem::path(dir) / name;
        // The whole path is kept so that the chosen entry can be returned ready to open.
        if (has_picture_extension(path)) pictures.push_back(path.native());
    }
    if (pictures.empty()) return std::nullopt;
    // All share the directory, so byte order of the whole paths is that of the names.
    return utf8_lossy(*std::min_element(pictures.begin(), pictures.end()));
}

// Parses the file's text as Record. A read failure and a parse error both become none.
template <class Record>
std::optional<Record> read_record(const std::string& path) {
    try {
        return Record::parse(toml_records::read_text(path));
    } catch (const std::exception&) {
        return std::nullopt;  // the reason is of no use: the next source is tried
    }
}

// --- the playlist state -----------------------------------------------------------------------

using Json = nlohmann::json;

// The position of each name indexes `seen` in PlaylistState::parse. `shuffled` is optional but is
// still checked for duplicates.
constexpr std::array<std::string_view, 4> kStateMembers = {"source", "images", "current_index",
                                                           "shuffled"};

// Builds messages such as "missing field `images` in struct PlaylistState", thrown as InvalidData.
[[noreturn]] void invalid_state(const std::string& what) {
    throw Error(ErrorKind::InvalidData, what + " in struct PlaylistState");
}

const Json& member(const Json& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end()) invalid_state("missing field `" + std::string(name) + "`");
    return *it;
}

std::string text_of(const Json& value, std::string_view name) {
    if (!value.is_string()) invalid_state("invalid type for `" + std::string(name) + "`");
    return value.get<std::string>();
}

// --- shell-style expansion --------------------------------------------------------------------

// Letters, digits (of any script) and the underscore; 0 when `text` does not begin with one.
std::size_t name_char_length(std::string_view text) {
    const std::ptrdiff_t step = utf8_step(text);
    if (step <= 0) return 0;
    // A single byte counts when it is alphanumeric or '_'. A longer sequence is decoded by GLib
    // and counts when it is a letter or digit, giving its byte length: "é" gives 2.
    if (step == 1) {
        const auto c = static_cast<unsigned char>(text[0]);
        return std::isalnum(c) || c == '_' ? 1 : 0;
    }
    return g_unichar_isalnum(g_utf8_get_char(text.data())) ? std::size_t(step) : 0;
}

// "$NAME" and "${NAME}" replaced by their values; none when one of them cannot be looked up.
std::optional<std::string> expand_variables(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t dollar; (dollar = in.find('$', i)) != std::string_view::npos;) {
        out.append(in.substr(i, dollar - i));
        i = dollar + 1;
        std::string_view name;
        if (i < in.size() && in[i] == '{') {
            const std::size_t close = in.find('}', i);
            if (close == std::string_view::npos) {  // no name ends: the rest stands as it is
                // Rewinding to the dollar makes the final append copy "${..." verbatim.
                i = dollar;
                break;
            }
            name = in.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            std::size_t end = i;
            while (const std::size_t n = name_char_length(in.substr(end))) end += n;
            if (end == i) {  // a dollar sign without a name is itself
                out.push_back('$');
                continue;
            }
            name = in.substr(i, end - i);
            i = end;
        }
        const std::optional<std::string> value = env_text(std::string(name));
        if (!value) return std::nullopt;
        out.append(*value);
    }
    // Copies the text after the last substitution.
    out.append(in.substr(i));
    return out;
}

}  // namespace

std::optional<Account> lookup_account(const std::string& name) {
    // c_str would cut the name at the NUL and look up a different user.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    std::vector<char> buffer;
    const auto entry = password_entry(buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
        return ::getpwnam_r(name.c_str(), e, b, n, f);
    });
    if (!entry) return std::nullopt;
    // A null pw_dir gives an empty home. The strings are copied out before `buffer`, which owns
    // them, goes away.
    return Account{entry->pw_uid, utf8_lossy(entry->pw_dir != nullptr ? entry->pw_dir : "")};
}

// The callback sees each key of the top-level object (depth 1) as it is parsed, marking known
// names in `seen` and noting any repeat. Returning true keeps every value in the document.
PlaylistState PlaylistState::parse(std::string_view json) {
    std::array<bool, kStateMembers.size()> seen{};
    bool duplicate = false;
    // The parser keeps the last of two equal members; the known ones must come once.
    const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto known =
                std::find(kStateMembers.begin(), kStateMembers.end(), parsed.get<std::string>());
            if (known != kStateMembers.end()) {
                bool& was_seen = seen[std::size_t(known - kStateMembers.begin())];
                duplicate = duplicate || was_seen;
                was_seen = true;
            }
        }
        return true;
    };
    Json document;
    try {
        // Syntax errors are rethrown as InvalidData carrying the parser's message.
        document = Json::parse(json, watch);
    } catch (const Json::exception& e) {
        throw Error(ErrorKind::InvalidData, e.what());
    }
    // The type is checked before duplicates, so a non-object reports the type error.
    if (!document.is_object()) invalid_state("invalid type: expected a map");
    if (duplicate) invalid_state("duplicate field");

    PlaylistState state;
    state.source = text_of(member(document, "source"), "source");
    const Json& images = member(document, "images");
    if (!images.is_array()) invalid_state("invalid type for `images`");
    // A single non-string element rejects the whole state.
    for (const Json& image : images) state.images.push_back(text_of(image, "images"));
    const Json& index = member(document, "current_index");
    // Non-negative integer literals are stored as unsigned. Floats such as 2.0 and negative
    // numbers fall to the error branch.
    if (index.is_number_unsigned()) {
        state.current_index = index.get<std::uint64_t>();
    } else if (index.is_number_integer() && index.get<std::int64_t>() == 0) {
        state.current_index = 0;  // written "-0"
    } else {
        invalid_state("invalid type for `current_index`");
    }
    // When absent, `shuffled` keeps its default of false.
    if (const auto it = document.find("shuffled"); it != document.end()) {
        if (!it->is_boolean()) invalid_state("invalid type for `shuffled`");
        state.shuffled = it->get<bool>();
    }
    return state;
}

// The runtime directory of the current process is tried first, whatever user is given. After that
// comes the user's directory under user_runtime_root: uid 1000 gives
// "/run/user/1000/kelpbg-state.json".
std::optional<PlaylistState> PlaylistState::load(const std::optional<std::string>& user,
                                                 const KelpbgLocations& where) {
    if (const auto runtime_dir = env_text("XDG_RUNTIME_DIR")) {
        const std::string path =
            (std::filesystem::path(*runtime_dir) / where.state_file_name).string();
        if (auto state = read_record<PlaylistState>(path)) {
            log::debug(kTarget, "Loaded playlist state from " + logform::quoted(path));
            return state;
        }
    }
    if (user) {
        if (const auto account = where.find_account(*user)) {
            const std::string path = where.user_runtime_root + "/" + std::to_string(account->uid) +
                                     "/" + where.state_file_name;
            if (auto state = read_record<PlaylistState>(path)) {
                log::debug(kTarget, "Loaded playlist state from " + path);
                return state;
            }
        }
    }
    return std::nullopt;
}

namespace {

using toml_records::assign;
using toml_records::Key;

// The key tables handed to read_section, pairing each TOML key with the member it assigns.
constexpr Key<GeneralConfig> kGeneralKeys[] = {{"mode", assign<&GeneralConfig::mode>}};
constexpr Key<DefaultConfig> kDefaultKeys[] = {{"source", assign<&DefaultConfig::source>}};

std::optional<KelpbgConfig> config_from(const std::string& path) {
    auto config = read_record<KelpbgConfig>(path);
    if (config) log::debug(kTarget, "Loaded kelpbg config from " + logform::quoted(path));
    return config;
}

}  // namespace

// A missing [general] or [default] leaves that member as KelpbgConfig initialises it.
KelpbgConfig KelpbgConfig::parse(std::string_view toml) {
    const toml::table document = toml_records::parse_document(toml);
    KelpbgConfig config;
    if (const auto* node = document.get("general")) {
        config.general =
            toml_records::read_section(*node, "general", "GeneralConfig", kGeneralKeys);
    }
    if (const auto* node = document.get("default")) {
        config.default_config =
            toml_records::read_section(*node, "default", "DefaultConfig", kDefaultKeys);
    }
    return config;
}

// With home "/home/a", the user's file is "/home/a/.config/kelpbg/config.toml". The system file is
// used when there is no user, an unknown user, or the user's file does not read and parse.
std::optional<KelpbgConfig> KelpbgConfig::load(const std::optional<std::string>& user,
                                               const KelpbgLocations& where) {
    if (user) {
        if (const auto account = where.find_account(*user)) {
            const std::string path =
                (std::filesystem::path(account->home) / where.user_config).string();
            if (auto config = config_from(path)) return config;
        }
    }
    return config_from(where.system_config);
}

// For example, with HOME=/h, "~/w.png" becomes "/h/w.png". "~bob/x" keeps its tilde because the
// second character is not '/'. The test looks at the expanded text, so "~$D" with D="/y" gives
// "/h/y".
std::string expand_path(std::string_view path) {
    const std::optional<std::string> expanded = expand_variables(path);
    if (!expanded) return std::string(path);
    // Only a tilde the input itself begins with, never one that a value brought in.
    if (path.starts_with('~') && (expanded->size() == 1 || (*expanded)[1] == '/')) {
        const std::optional<std::string> home = home_directory();
        // Without a home, the input comes back whole, dropping even the variable substitutions
        // already made.
        if (!home) return std::string(path);
        return *home + expanded->substr(1);
    }
    return *expanded;
}

std::string WallpaperResolver::resolve(const std::optional<std::string>& user) const {
    if (const auto state = PlaylistState::load(user, where);
        state && state->current_index < state->images.size()) {
        std::string p = expand_path(state->images[std::size_t(state->current_index)]);
        if (exists(p)) {
            log::info(kTarget, "Using wallpaper from playlist: " + p);
            return p;
        }
    }
    if (const auto config = KelpbgConfig::load(user, where);
        config && !config->default_config.source.empty()) {
        std::string p = expand_path(config->default_config.source);
        // A directory with no picture in it goes straight to the fallback and is never returned
        // itself.
        if (is_directory(p)) {
            if (auto q = first_picture(p)) {
                log::info(kTarget, "Using first image from kelpbg source dir: " + *q);
                return std::move(*q);
            }
        } else if (exists(p)) {
            log::info(kTarget, "Using wallpaper from kelpbg config: " + p);
            return p;
        }
    }
    log::info(kTarget, "Using fallback wallpaper: " + fallback);
    return fallback;
}

}  // namespace kelpdm::greeter
