/*
 * Checks the kelpbg wallpaper support: parsing the playlist state JSON and the TOML configuration,
 * expanding `~` and `$NAME` in paths, and the order in which `WallpaperResolver` tries its
 * sources. The order is the playlist's current picture, then the configured source file or
 * directory, then the fallback. `ResolveTest` builds each case in a temporary directory, points
 * `HOME`, `XDG_RUNTIME_DIR` and the `KelpbgLocations` paths into it, and reads the resolver's log
 * lines back through `LogCapture`. The file also defines `readdir` and `readdir64` itself, so
 * directory listings made by the resolver pass through `read_entry`. A test arms that hook through
 * the shared `unreadable_dir` and `unreadable_reported` globals.
 */
#include "kelpbg.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelpdm/error.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/temp_dir.hpp"

// A directory entry that cannot be read, which no file system here makes on demand: while
// `unreadable_dir` names a directory, the first read of its listing fails with EIO, and the
// entry `unreadable_entry` never comes. Every other listing reads as the system gives it.
namespace {
std::string unreadable_dir;
const char* const unreadable_entry = "broken.png";
// Set by the hook when it has produced the failure, so a test can assert that the failing path was
// actually reached.
bool unreadable_reported = false;

// Shared body of both overrides. `Entry` is `dirent` or `dirent64`, and `name` is the libc symbol
// to forward to.
template <class Entry>
Entry* read_entry(DIR* dir, const char* name) {
    using Real = Entry* (*)(DIR*);
    // `RTLD_NEXT` finds the definition after this one, the C library's own, so forwarding does not
    // recurse. The static is resolved once for each instantiation.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
    // When the hook is disarmed, every read goes straight through.
    if (unreadable_dir.empty()) return real(dir);
    char link[64];
    // This link names the directory the stream has open. It is the canonical path, which is why
    // the test stores a canonical path to compare against.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::dirfd(dir));
    std::error_code ec;
    // If the link cannot be read, the result is an empty path. That never equals an armed,
    // non-empty `unreadable_dir`, so such reads also pass through.
    if (std::filesystem::read_symlink(link, ec).string() != unreadable_dir) return real(dir);
    // Only the first read of the armed directory fails. Later reads resume the real listing, so
    // the resolver can go on past the error.
    if (!unreadable_reported) {
        unreadable_reported = true;
        errno = EIO;
        return nullptr;
    }
    Entry* entry = real(dir);
    // Exactly one entry with that name is dropped, by reading the next one in its place.
    if (entry != nullptr && std::string_view(entry->d_name) == unreadable_entry) {
        entry = real(dir);
    }
    return entry;
}
}  // namespace

// These definitions replace the C library's listing functions for the whole test binary, not only
// for `kelpbg` code.
extern "C" struct dirent* readdir(DIR* dir) {
    return read_entry<struct dirent>(dir, "readdir");
}
extern "C" struct dirent64* readdir64(DIR* dir) {
    return read_entry<struct dirent64>(dir, "readdir64");
}

namespace kelpdm::greeter {
namespace {

using kelpdm::test::LogCapture;
using kelpdm::test::TempDir;

// Sets (or, with nullopt, unsets) a variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    // The old value is copied before `setenv` or `unsetenv`, because the pointer returned by
    // `getenv` may not stay valid after the environment changes.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores the prior state: the old value if there was one, otherwise removes the variable
    // even if it was set inside the scope.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable twice, out of order, so copying is disabled.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the guard. Every use here passes a string
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Parent directories are created first. The stream is a temporary, so it is flushed and closed at
// the end of the statement, and the file is complete before anything reads it.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// --- the playlist state --------------------------------------------------------------------

TEST(PlaylistStateParse, ReadsTheMembersInAnyOrder) {
    // The unknown member `other` is skipped whole, duplicate keys inside it included, while the
    // four known members may come in any order.
    const PlaylistState state = PlaylistState::parse(
        R"({"shuffled":true,"current_index":1,"images":["/a.jpg","/b.png"],"source":"/pics",)"
        R"("other":{"x":1,"x":2}})");
    EXPECT_EQ(state, (PlaylistState{"/pics", {"/a.jpg", "/b.png"}, 1, true}));
    // `shuffled` is optional and reads as false when absent.
    EXPECT_EQ(PlaylistState::parse(R"({"source":"","images":[],"current_index":0})"),
              (PlaylistState{"", {}, 0, false}));
}

// Each required member must be present exactly once and of its exact type. The index must be a
// non-negative integer that fits; the large literal is one past the largest 64-bit unsigned value.
// Trailing text, an unclosed object, an empty input and a top-level array are all refused.
TEST(PlaylistStateParse, RefusesWhatIsNotTheRecord) {
    for (const char* json : {
             R"({"source":"s","images":[]})",                                // no index
             R"({"images":[],"current_index":0})",                           // no source
             R"({"source":"s","current_index":0})",                          // no images
             R"({"source":"s","images":[],"current_index":0,"images":[]})",  // twice
             R"({"source":"s","images":[],"current_index":0,"shuffled":false,"shuffled":true})",
             R"({"source":"s","images":[],"current_index":-1})",
             R"({"source":"s","images":[],"current_index":1.0})",
             R"({"source":"s","images":[],"current_index":"1"})",
             R"({"source":"s","images":[],"current_index":18446744073709551616})",
             R"({"source":"s","images":[1],"current_index":0})",
             R"({"source":null,"images":[],"current_index":0})",
             R"({"source":"s","images":[],"current_index":0,"shuffled":null})",
             R"({"source":"s","images":"a","current_index":0})",
             R"([{"source":"s","images":[],"current_index":0}])",
             R"({"source":"s","images":[],"current_index":0} x)",
             R"({"source":"s","images":[],"current_index":0)",
             "",
         }) {
        EXPECT_THROW(PlaylistState::parse(json), Error) << json;
    }
}

// --- the tool's configuration --------------------------------------------------------------

struct ConfigCase {
    const char* toml;
    std::string mode;
    std::string source;
};

// Mode `"fill"` appears only when a `general` table or array is present; without one, the mode
// stays empty. A `default` array gives its first string as the source and ignores the `7` after
// it. Unknown tables and keys are not errors, even with a wrongly typed `source` under
// `elsewhere`.
TEST(KelpbgConfigParse, TablesInlineTablesAndArrays) {
    const std::vector<ConfigCase> cases = {
        {"", "", ""},
        {"[general]\n", "fill", ""},
        {"[general]\nmode = \"fit\"\n[default]\nsource = \"/pics\"\n", "fit", "/pics"},
        {"default = { source = \"/a.png\" }\ngeneral = { }\n", "fill", "/a.png"},
        {"default = [\"/a.png\", 7]\ngeneral = [\"center\"]\n", "center", "/a.png"},
        {"default = []\ngeneral = []\n", "fill", ""},
        {"[default]\nother = 1\n[elsewhere]\nsource = 5\n", "", ""},
    };
    for (const ConfigCase& c : cases) {
        const KelpbgConfig config = KelpbgConfig::parse(c.toml);
        EXPECT_EQ(config.general.mode, c.mode) << c.toml;
        EXPECT_EQ(config.default_config.source, c.source) << c.toml;
    }
}

// In contrast to the accepting cases: a number as `source`, a repeated key, `default` as a bare
// string, an array holding only a number, a boolean mode and an unclosed table header all throw.
TEST(KelpbgConfigParse, WrongTypesAndRepeatedKeysAreErrors) {
    for (const char* toml :
         {"[default]\nsource = 1\n", "[default]\nsource = \"a\"\nsource = \"b\"\n",
          "default = \"/a.png\"\n", "default = [1]\n", "[general]\nmode = true\n", "[default\n"}) {
        EXPECT_THROW(KelpbgConfig::parse(toml), Error) << toml;
    }
}

// --- expansion -----------------------------------------------------------------------------

TEST(ExpandPath, TildeAndVariables) {
    // Tilde is expanded only at the very start, and only alone or before a slash. `$NAME` and
    // `${NAME}` take their values from the environment, and the result is not scanned again.
    // `${NAME}` ends the name at the brace, so `a.jpg` joins the value directly. An unclosed or
    // empty `${}` and a `$` followed by no name are kept as text.
    const ScopedEnv home("HOME", "/home/ann");
    const ScopedEnv pics("KELPDM_TEST_PICS", "/srv/pics");
    const ScopedEnv tilde("KELPDM_TEST_TILDE", "~/x");
    const ScopedEnv unset("KELPDM_TEST_UNSET", std::nullopt);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~", "/home/ann"},
        {"~/a.jpg", "/home/ann/a.jpg"},
        {"~ann/a.jpg", "~ann/a.jpg"},  // another user's home is not looked up
        {"/a/~/b", "/a/~/b"},
        {"$KELPDM_TEST_PICS/a.jpg", "/srv/pics/a.jpg"},
        {"${KELPDM_TEST_PICS}a.jpg", "/srv/picsa.jpg"},
        {"~/$KELPDM_TEST_PICS", "/home/ann//srv/pics"},
        {"$KELPDM_TEST_TILDE", "~/x"},  // a tilde that a value brings in stays
        {"a$", "a$"},
        {"$/x", "$/x"},
        {"cost $5", "cost $5"},  // "5" is a name, and unset: all unchanged
        {"${KELPDM_TEST_PICS", "${KELPDM_TEST_PICS"},
        // Any failed lookup leaves the whole input as it was.
        {"$KELPDM_TEST_UNSET/a.jpg", "$KELPDM_TEST_UNSET/a.jpg"},
        {"~/$KELPDM_TEST_PICS/${KELPDM_TEST_UNSET}", "~/$KELPDM_TEST_PICS/${KELPDM_TEST_UNSET}"},
        {"${}", "${}"},
        {"/plain/path.png", "/plain/path.png"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_path(in), out) << in;
}

// A value that is not UTF-8 is treated like an unset variable, so the whole input comes back
// unchanged.
TEST(ExpandPath, ValuesThatAreNotUtf8AreFailedLookups) {
    const ScopedEnv bad("KELPDM_TEST_BAD", "/srv/\xff");
    EXPECT_EQ(expand_path("$KELPDM_TEST_BAD/a"), "$KELPDM_TEST_BAD/a");
}

// An unset `HOME` and an empty `HOME` both fall back to the password entry of the current uid.
TEST(ExpandPath, WithoutHomeTheTildeComesFromThePasswordDatabase) {
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    const std::string expected = std::string(me->pw_dir) + "/a.jpg";
    {
        const ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(expand_path("~/a.jpg"), expected);
    }
    const ScopedEnv home("HOME", "");
    EXPECT_EQ(expand_path("~/a.jpg"), expected);
}

// --- resolution ----------------------------------------------------------------------------

class ResolveTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so `dir_` exists before `home_` uses it.
    // `XDG_RUNTIME_DIR` starts unset, which means the playlist is skipped until `runtime_dir()` is
    // called.
    ResolveTest()
        : runtime_(std::in_place, "XDG_RUNTIME_DIR", std::nullopt),
          home_("HOME", (dir_ / "home").string()) {
        where_.user_runtime_root = (dir_ / "run/user").string();
        where_.system_config = (dir_ / "etc/kelpbg/config.toml").string();
        // Only `ann` is known, with uid 1234 and home `dir_/ann`. The lambda captures `this`, so
        // `where_` must not be used after the fixture is gone.
        where_.find_account = [this](const std::string& name) -> std::optional<Account> {
            if (name != "ann") return std::nullopt;
            return Account{1234, (dir_ / "ann").string()};
        };
    }

    std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
    // The resolver only checks that the file exists, so placeholder bytes are enough.
    std::string picture(const std::string& rel) const {
        write(dir_ / rel, "not decoded here");
        return path(rel);
    }
    // The old guard is destroyed before the new one records the prior value, so teardown returns
    // the variable to unset.
    void runtime_dir() {
        runtime_.reset();
        runtime_.emplace("XDG_RUNTIME_DIR", path("xdg"));
    }
    // The default directory matches the one `runtime_dir()` exports.
    void state(const std::string& json, const std::string& dir = "xdg") {
        write(dir_ / dir / "kelpbg-state.json", json);
    }
    // For example, `({"a","b"}, 1)` builds `{"source":"/s","images":["a","b"],"current_index":1}`.
    static std::string state_of(const std::vector<std::string>& images, int index) {
        std::string list;
        for (const auto& image : images) list += (list.empty() ? "\"" : ",\"") + image + "\"";
        return R"({"source":"/s","images":[)" + list +
               "],\"current_index\":" + std::to_string(index) + "}";
    }
    // `source` is written inside a TOML basic string unchanged, so any backslash sequence in it is
    // decoded by the TOML parser. The NUL case relies on this.
    void system_config(const std::string& source) {
        write(where_.system_config, "[default]\nsource = \"" + source + "\"\n");
    }
    // A new resolver is built for each call, so nothing carries over between calls apart from the
    // files.
    std::string resolve(const std::optional<std::string>& user = std::nullopt) {
        return WallpaperResolver{fallback_, where_}.resolve(user);
    }
    // The kelpbg module's lines ("TIME LEVEL target: message"), each as "LEVEL message".
    std::vector<std::string> events() const {
        constexpr std::string_view kTarget = " kelpdm_greeter::kelpbg: ";
        std::vector<std::string> out;
        for (const std::string& line : log_.lines()) {
            const auto target = line.find(kTarget);
            if (target == std::string::npos) continue;
            // The level is the first word after the time, with any padding skipped. For example,
            // `T  DEBUG kelpdm_greeter::kelpbg: x` gives `DEBUG x`.
            const auto level = line.find_first_not_of(' ', line.find(' '));
            std::string message = line.substr(target + kTarget.size());
            if (!message.empty() && message.back() == '\n') message.pop_back();
            out.push_back(line.substr(level, line.find(' ', level) - level) + " " + message);
        }
        return out;
    }

    TempDir dir_;
    std::optional<ScopedEnv> runtime_;
    ScopedEnv home_;
    KelpbgLocations where_;
    std::string fallback_ = "/usr/share/kelpdm/backgrounds/default.jpg";
    // Declared last, so it captures everything logged after the environment and locations are set
    // up.
    LogCapture log_;
};

// With no runtime directory and no configuration file, the only event is the fallback notice.
TEST_F(ResolveTest, NothingConfiguredGivesTheFallback) {
    EXPECT_EQ(resolve(), fallback_);
    EXPECT_EQ(events(), std::vector<std::string>{"INFO Using fallback wallpaper: " + fallback_});
}

TEST_F(ResolveTest, WithoutRuntimeDirectoryTheSystemConfigurationNamesTheFile) {
    const std::string wall = picture("walls/one.jpg");
    state(state_of({picture("walls/other.jpg")}, 0));  // not read: no XDG_RUNTIME_DIR
    system_config(wall);
    EXPECT_EQ(resolve(), wall);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "DEBUG Loaded kelpbg config from \"" + where_.system_config + "\"",
                            "INFO Using wallpaper from kelpbg config: " + wall}));
}

// The configuration is never read once the playlist yields an existing picture, so only two events
// appear.
TEST_F(ResolveTest, ThePlaylistsCurrentPictureComesFirst) {
    runtime_dir();
    const std::string b = picture("walls/b.png");
    state(state_of({picture("walls/a.png"), b}, 1));
    system_config(picture("walls/config.jpg"));
    EXPECT_EQ(resolve(), b);
    EXPECT_EQ(events(), (std::vector<std::string>{"DEBUG Loaded playlist state from \"" +
                                                      path("xdg/kelpbg-state.json") + "\"",
                                                  "INFO Using wallpaper from playlist: " + b}));
}

// An index equal to the list's length is already out of range. Each bad state leads to the
// configured picture, not to the fallback.
TEST_F(ResolveTest, UnusableStatesFallThroughToTheConfiguration) {
    runtime_dir();
    const std::string wall = picture("walls/config.jpg");
    system_config(wall);
    const std::string a = picture("walls/a.png");
    for (const std::string& json : {
             state_of({a, a, a}, 3),  // index out of range
             state_of({path("walls/missing.png")}, 0),
             std::string(R"({"source":"/s","images":[")") + a + R"("]})",  // no index
             std::string("{broken"),
         }) {
        SCOPED_TRACE(json);
        state(json);
        EXPECT_EQ(resolve(), wall);
    }
}

// `~` in a playlist entry expands to the fixture's `HOME`, which is `dir_/home`.
TEST_F(ResolveTest, AStateWithoutShuffledIsValidAndTildeIsHome) {
    runtime_dir();
    const std::string wall = picture("home/pics/a.jpg");
    state(R"({"source":"/s","images":["~/pics/a.jpg"],"current_index":0})");
    EXPECT_EQ(resolve(), wall);
    // Missing under the home directory: the configuration is tried next.
    std::filesystem::remove(wall);
    system_config(picture("walls/config.jpg"));
    EXPECT_EQ(resolve(), path("walls/config.jpg"));
}

// Existence is all that is checked, so a directory whose name looks like a picture is accepted.
TEST_F(ResolveTest, APlaylistEntryThatIsADirectoryExists) {
    runtime_dir();
    std::filesystem::create_directories(dir_ / "walls/folder.jpg");
    state(state_of({path("walls/folder.jpg")}, 0));
    EXPECT_EQ(resolve(), path("walls/folder.jpg"));
}

// The source is expanded before use. Extensions match case-insensitively, so `b.PNG` wins over
// `c.jpg`. `a` and `.png` sort ahead of it but carry no extension.
TEST_F(ResolveTest, ASourceDirectoryGivesItsFirstPictureByName) {
    write(dir_ / "src/a", "text");
    picture("src/c.jpg");
    picture("src/b.PNG");
    picture("src/d.webp");
    picture("src/.png");  // a name without extension
    const ScopedEnv pics("KELPDM_TEST_PICS", path("src"));
    system_config("$KELPDM_TEST_PICS");
    EXPECT_EQ(resolve(), path("src/b.PNG"));
    EXPECT_EQ(events().back(),
              "INFO Using first image from kelpbg source dir: " + path("src/b.PNG"));
}

TEST_F(ResolveTest, AnEntryOfTheSourceDirectoryThatCannotBeReadIsSkipped) {
    picture("src/broken.png");  // would come first by name, were it listed
    picture("src/z.jpg");
    system_config(path("src"));
    // The canonical path is needed because the hook compares against the link under `/proc`, which
    // is fully resolved.
    unreadable_dir = std::filesystem::canonical(dir_ / "src").string();
    unreadable_reported = false;
    const std::string chosen = resolve();
    // Disarmed straight after the call, so the following assertion cannot leave the hook armed for
    // later tests.
    unreadable_dir.clear();
    ASSERT_TRUE(unreadable_reported);
    EXPECT_EQ(chosen, path("src/z.jpg"));
}

// The playlist's only entry is missing, so the configuration is tried. Its directory offers no
// picture, whether it holds only a GIF or is empty, and that ends at the fallback.
TEST_F(ResolveTest, ASourceDirectoryWithoutPicturesGivesTheFallbackNotThePlaylist) {
    picture("gifs/only.gif");
    std::filesystem::create_directories(dir_ / "empty");
    runtime_dir();
    state(state_of({path("walls/missing.jpg")}, 0));
    for (const char* dir : {"gifs", "empty"}) {
        system_config(path(dir));
        EXPECT_EQ(resolve(), fallback_) << dir;
    }
}

TEST_F(ResolveTest, UnsetVariablesEmptySourcesAndNulsGiveTheFallback) {
    picture("walls/a.jpg");
    // Read only up to the NUL, that source would name walls/a.jpg.
    ASSERT_EQ(KelpbgConfig::parse("[default]\nsource = \"a\\u0000b\"\n").default_config.source,
              std::string("a\0b", 3));
    const ScopedEnv unset("KELPDM_TEST_UNSET", std::nullopt);
    // In order: an unexpanded variable, an empty source, a missing file, and a path with an
    // embedded NUL. Each must end at the fallback.
    for (const std::string& source :
         {path("walls") + "/$KELPDM_TEST_UNSET/a.jpg", std::string(""), path("walls/missing.jpg"),
          path("walls/a.jpg") + "\\u0000.png"}) {
        system_config(source);
        EXPECT_EQ(resolve(), fallback_) << source;
    }
    runtime_dir();
    state(R"({"source":"/s","images":[")" + path("walls/a.jpg") +
          R"(\u0000x"],"current_index":0})");
    // An empty configuration file gives no source, so the playlist entry with an embedded NUL is
    // the only candidate left.
    write(where_.system_config, "");
    EXPECT_EQ(resolve(), fallback_);
}

// With a user name, the state is read under `user_runtime_root/<uid>`. Here the DEBUG line shows
// the path without quotes.
TEST_F(ResolveTest, AGivenUsersOwnFilesAreTriedAfterTheRuntimeDirectory) {
    const std::string wall = picture("walls/ann.jpg");
    state(state_of({wall}, 0), "run/user/1234");
    EXPECT_EQ(resolve("ann"), wall);
    EXPECT_EQ(events().front(),
              "DEBUG Loaded playlist state from " + path("run/user/1234/kelpbg-state.json"));
    // At this point no system configuration exists, so an unknown user reaches the fallback.
    EXPECT_EQ(resolve("bob"), fallback_);  // unknown to the password database

    std::filesystem::remove(dir_ / "run/user/1234/kelpbg-state.json");
    const std::string config_wall = picture("walls/ann-config.jpg");
    write(dir_ / "ann/.config/kelpbg/config.toml", "default = [\"" + config_wall + "\"]\n");
    system_config(picture("walls/system.jpg"));
    // The user's own `~/.config/kelpbg/config.toml`, in array form, is preferred over the system
    // file, which still applies when no user is given.
    EXPECT_EQ(resolve("ann"), config_wall);
    EXPECT_EQ(resolve(), path("walls/system.jpg"));
}

}  // namespace
}  // namespace kelpdm::greeter
