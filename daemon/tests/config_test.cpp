/*
 * Tests the daemon's configuration record: its defaults and their log form, loading from a path
 * that is missing, dangling, unreadable, a directory or not valid UTF-8, and parsing TOML text
 * through two parameter tables. Accepted inputs are checked by a per-case callback on the parsed
 * Config. Rejected ones are checked by substrings that must all appear in the message of the
 * thrown kelpdm::Error, which load_error collects. LogCapture records what each load path writes
 * to the log, and the last test ties the installed example file to the record's fields.
 */
#include "config.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fstream>
#include <mutex>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm_test/example_config.hpp"
#include "lists_support.hpp"

namespace kelpdmd {
namespace {

using ::testing::HasSubstr;

using test_support::LogCapture;
using test_support::TempDir;

// Parses text and returns the message of the kelpdm::Error it throws. If parsing succeeds, the
// test is marked failed but keeps running and gets an empty string, so every non-empty substring
// check in that case fails too.
std::string load_error(std::string_view text) {
    try {
        Config::parse(text);
    } catch (const kelpdm::Error& e) {
        return e.message();
    }
    ADD_FAILURE() << "no error for: " << text;
    return {};
}

// Checks the default record field by field and through log_form, which prints nested records in a
// struct-like form with strings quoted. The config:: helpers return the same defaults that the
// string fields hold.
TEST(Config, DefaultsAndTheirLogForm) {
    Config config;
    EXPECT_EQ(config.general.greeter, "/usr/bin/kelpdm-greeter");
    EXPECT_EQ(config.general.vt, 0u);
    EXPECT_EQ(log_form(config.security),
              "SecurityConfig { allow_empty_password: false, lockout_attempts: 5, "
              "lockout_duration: 300 }");
    EXPECT_EQ(log_form(config),
              "Config { general: GeneralConfig { default_session: \"kelp\", greeter: "
              "\"/usr/bin/kelpdm-greeter\", vt: 0, display: \":0\" }, greeter: GreeterConfig { "
              "blur_radius: 20, blur_brightness: 0.7, show_power_buttons: true, "
              "show_session_selector: true, use_kelpbg_wallpaper: true, fallback_wallpaper: "
              "\"/usr/share/kelpdm/backgrounds/default.jpg\" }, security: SecurityConfig { "
              "allow_empty_password: false, lockout_attempts: 5, lockout_duration: 300 } }");
    EXPECT_EQ(config::default_session(), "kelp");
    EXPECT_EQ(config::default_display(), ":0");
    EXPECT_EQ(config::default_fallback_wallpaper(), "/usr/share/kelpdm/backgrounds/default.jpg");
}

// Config::load on a path that does not exist returns the defaults and logs exactly one INFO line
// that names the path.
TEST(Config, MissingFileGivesDefaultsAndOneInfoLine) {
    TempDir dir;
    LogCapture log;
    auto path = dir.path() / "config.toml";
    EXPECT_EQ(Config::load(path), Config{});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" INFO kelpdmd::config: Config file not found at " +
                                    path.string() + ", using defaults"));
}

// load_from treats a symlink whose target does not exist like a missing file: defaults and a
// single log line.
TEST(Config, DanglingLinkCountsAsMissing) {
    TempDir dir;
    auto path = dir.path() / "config.toml";
    std::filesystem::create_symlink(dir.path() / "nowhere", path);
    LogCapture log;
    EXPECT_EQ(Config::load_from(path), Config{});
    EXPECT_EQ(log.lines().size(), 1u);
}

// Keys left out keep their defaults (default_session stays kelp), a string with a space is kept as
// written, and the largest signed 64-bit integer fits lockout_duration. A successful load writes
// no log line.
TEST(Config, ReadsAFileAndLogsNothingOnSuccess) {
    TempDir dir;
    auto path = dir.write("config.toml",
                          "# kelpdm\n[general]\nvt = 3\ngreeter = \"/opt/g r\"\n"
                          "[greeter]\nblur_brightness = 0.55\n[security]\nlockout_duration = "
                          "9223372036854775807\n");
    LogCapture log;
    Config config = Config::load(path);
    EXPECT_EQ(config.general.vt, 3u);
    EXPECT_EQ(config.general.greeter, "/opt/g r");
    EXPECT_EQ(config.general.default_session, "kelp");
    // blur_brightness is a float, so 0.55 is compared with the float literal 0.55f rather than the
    // double 0.55, which differs from it.
    EXPECT_EQ(config.greeter.blur_brightness, 0.55f);
    EXPECT_EQ(config.security.lockout_duration, 9223372036854775807u);
    EXPECT_TRUE(log.lines().empty());
}

// Only a path that does not exist falls back to defaults: a directory makes load_from throw, and
// the OS message is the only entry in the error chain.
TEST(Config, ADirectoryIsNotAMissingFile) {
    TempDir dir;
    try {
        Config::load_from(dir.path());
        FAIL();
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "Is a directory (os error 21)");
        EXPECT_EQ(e.chain().size(), 1u);
    }
}

// What an unprivileged reader gets: 0 = the load failed, 1 = all defaults, 2 = anything else.
int load_outcome_as_nobody(const std::filesystem::path& path) {
    // The load runs in a forked child so that the uid change never touches the test process; the
    // outcome comes back as the child's exit status.
    pid_t pid = ::fork();
    if (pid == 0) {
        // When running as root, the child drops to gid and then uid 65534, group first because
        // after setuid it may no longer change its group; exit code 3 marks a failed drop. When
        // not root, the load runs as the current user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        try {
            ::_exit(Config::load_from(path) == Config{} ? 1 : 2);
        } catch (const kelpdm::Error&) {
            ::_exit(0);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, yields -1, which
    // matches none of the expected outcomes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first half makes the file itself unreadable, and that must fail. The second makes its
// directory unsearchable, so the file cannot even be looked up and load_from falls back to
// defaults.
TEST(Config, UnreadableFileFailsButAnUnsearchableDirectoryCountsAsMissing) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The directory was opened to other users just above, so only the file's own mode 0 blocks the
    // unprivileged read.
    auto file = dir.write("config.toml", "[general]\n");
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(load_outcome_as_nobody(file), 0);

    auto inner = dir.path() / "locked";
    std::filesystem::create_directory(inner);
    // This content would be rejected if parsed, because general must be a table, so outcome 1
    // shows the file was never read.
    dir.write("locked/config.toml", "general = 5\n");
    ::chmod(inner.c_str(), 0);
    // The child's missing-file line goes to a sink that drops it, and the output is reset with
    // nullptr once the check is done.
    kelpdm::log::set_output([](std::string_view) {});
    EXPECT_EQ(load_outcome_as_nobody(inner / "config.toml"), 1);
    kelpdm::log::set_output(nullptr);
}

// A byte that is not valid UTF-8 inside a string fails the whole load with the reader's own
// message.
TEST(Config, InvalidUtf8IsTheReadersError) {
    TempDir dir;
    auto path = dir.write("config.toml", "[general]\ndisplay = \"\xff\"\n");
    try {
        Config::load_from(path);
        FAIL();
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "stream did not contain valid UTF-8");
    }
}

// One accepted input: its TOML text and a callback that checks the parsed record.
struct GoodCase {
    std::string toml;
    std::function<void(const Config&)> check;
};
// Lets gtest name a failing parameter by its TOML text, since the callback cannot be printed.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.toml);
}

class ConfigGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ConfigGood, Loads) {
    GetParam().check(Config::parse(GetParam().toml));
}

void all_defaults(const Config& c) {
    EXPECT_EQ(c, Config{});
}

// Accepted inputs. Unknown tables and keys are skipped, and key names are case-sensitive, so VT is
// an unknown key. Dotted keys and inline tables work like headers. A float field takes integers
// and values beyond float range (1e300 becomes infinity). A table given as an array has its items
// fill the fields in declaration order, and a date or time in place of a table leaves the
// defaults.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigGood,
    ::testing::Values(
        GoodCase{"", all_defaults}, GoodCase{"# only a comment\n\n", all_defaults},
        GoodCase{"[elsewhere]\nanything = [1, \"x\"]\n", all_defaults},
        GoodCase{"[general]\nVT = 2\nfoo = { a = 1 }\n[greeter]\nbar = 1979-05-27\n", all_defaults},
        GoodCase{"[general]\nvt = 0\n", all_defaults},
        GoodCase{"[general]\nvt = 3\n", [](const Config& c) { EXPECT_EQ(c.general.vt, 3u); }},
        GoodCase{"[general]\nvt = 4294967295\n",
                 [](const Config& c) { EXPECT_EQ(c.general.vt, 4294967295u); }},
        GoodCase{"general = { vt = 2 }\n", [](const Config& c) { EXPECT_EQ(c.general.vt, 2u); }},
        GoodCase{"general.vt = 2\ngeneral.display = \":5\"\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.general.vt, 2u);
                     EXPECT_EQ(c.general.display, ":5");
                 }},
        GoodCase{"[greeter]\nblur_brightness = 1\n",
                 [](const Config& c) { EXPECT_EQ(c.greeter.blur_brightness, 1.0f); }},
        GoodCase{"[greeter]\nblur_brightness = 1e300\n",
                 [](const Config& c) { EXPECT_TRUE(std::isinf(c.greeter.blur_brightness)); }},
        GoodCase{"[greeter]\nblur_brightness = -inf\n",
                 [](const Config& c) { EXPECT_EQ(c.greeter.blur_brightness, -INFINITY); }},
        GoodCase{"[greeter]\nblur_brightness = 0.1\n",
                 [](const Config& c) {
                     // 0.1 has no exact float value, yet log_form prints it as 0.1 rather than as
                     // a longer expansion.
                     EXPECT_EQ(c.greeter.blur_brightness, 0.1f);
                     EXPECT_THAT(log_form(c.greeter), HasSubstr("blur_brightness: 0.1,"));
                 }},
        GoodCase{"general = [\"plasma\", \"/opt/greeter\"]\n",
                 [](const Config& c) {
                     // Two strings fill the first two fields, default_session and greeter; vt and
                     // display keep their defaults.
                     EXPECT_EQ(c.general.default_session, "plasma");
                     EXPECT_EQ(c.general.greeter, "/opt/greeter");
                     EXPECT_EQ(c.general.vt, 0u);
                     EXPECT_EQ(c.general.display, ":0");
                 }},
        GoodCase{"general = [\"a\", \"b\", 4, \":1\", \"ignored\", 5]\n",
                 [](const Config& c) {
                     // Items past the record's four fields, the fifth and sixth here, are ignored.
                     EXPECT_EQ(c.general.vt, 4u);
                     EXPECT_EQ(c.general.display, ":1");
                 }},
        GoodCase{"security = [true]\n",
                 [](const Config& c) {
                     // A one-item array sets only the first field; lockout_attempts keeps its
                     // default of 5.
                     EXPECT_TRUE(c.security.allow_empty_password);
                     EXPECT_EQ(c.security.lockout_attempts, 5u);
                 }},
        GoodCase{"general = 1979-05-27T07:32:00Z\ngreeter = 07:32:00\nsecurity = 1979-05-27\n",
                 all_defaults},
        GoodCase{"[greeter]\nshow_power_buttons = false\nfallback_wallpaper = \"/w.png\"\n"
                 "[security]\nlockout_attempts = 0\nlockout_duration = 0\n",
                 [](const Config& c) {
                     // Zero is accepted for both lockout fields, and setting one greeter flag
                     // leaves the other at its default.
                     EXPECT_FALSE(c.greeter.show_power_buttons);
                     EXPECT_TRUE(c.greeter.show_session_selector);
                     EXPECT_EQ(c.greeter.fallback_wallpaper, "/w.png");
                     EXPECT_EQ(c.security.lockout_attempts, 0u);
                     EXPECT_EQ(c.security.lockout_duration, 0u);
                 }}));

// One rejected input and the substrings its error must contain.
struct BadCase {
    std::string toml;
    std::vector<std::string> parts;  // all must appear in the error text
};
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.toml);
}

class ConfigBad : public ::testing::TestWithParam<BadCase> {};

// Each part is checked on its own, so the order of the parts in the message does not matter.
TEST_P(ConfigBad, FailsWithTheReadersText) {
    std::string message = load_error(GetParam().toml);
    for (const auto& part : GetParam().parts) EXPECT_THAT(message, HasSubstr(part));
}

// Rejected inputs: a value of the wrong type or out of range for its field, a non-table where a
// table is expected, an array item of the wrong type, an array of tables, a duplicate key, and
// malformed TOML. Errors give the line and column and quote the offending line. An integer too
// large for TOML itself fails as a parse error before any field is examined.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigBad,
    ::testing::Values(
        BadCase{"[general]\nvt = -1\n",
                {"line 2, column 6", "2 | vt = -1", "invalid value: integer `-1`, expected u32"}},
        BadCase{"[general]\nvt = 4294967296\n", {"invalid value: integer `4294967296`"}},
        BadCase{"[general]\nvt = 3.0\n", {"invalid type: floating point `3.0`, expected u32"}},
        BadCase{"[general]\nvt = \"3\"\n", {"invalid type: string \"3\", expected u32"}},
        BadCase{"[general]\ngreeter = 5\n", {"invalid type: integer `5`"}},
        BadCase{"[greeter]\nblur_radius = 2.5\n", {"invalid type: floating point `2.5`"}},
        BadCase{"[greeter]\nblur_brightness = \"0.7\"\n", {"expected f32"}},
        BadCase{"[greeter]\nshow_power_buttons = 1\n", {"expected a boolean"}},
        BadCase{"[security]\nlockout_duration = -5\n",
                {"invalid value: integer `-5`, expected u64"}},
        BadCase{"general = 5\n", {"line 1, column 11", "expected struct GeneralConfig"}},
        BadCase{"greeter = \"x\"\n", {"expected struct GreeterConfig"}},
        BadCase{"security = true\n", {"expected struct SecurityConfig"}},
        BadCase{"security = 1.5\n", {"expected struct SecurityConfig"}},
        BadCase{"general = [5]\n", {"invalid type: integer `5`, expected a string"}},
        BadCase{"[[general]]\nvt = 1\n", {"invalid type: map, expected a string"}},
        BadCase{"[general]\nvt = 1\nvt = 2\n", {"line 3"}},
        BadCase{"[general\n", {"TOML parse error at line 1"}},
        BadCase{"vt = 99999999999999999999\n", {"TOML parse error at line 1"}},
        BadCase{"[general]\nvt = 1 # fine\n[general]\n", {"TOML parse error at line 3"}}));

TEST(Config, AForeignKeyIsNeverExamined) {
    // Even a value that would be wrong for a known key is fine under a name we do not know.
    EXPECT_EQ(Config::parse("[general]\nVt = \"x\"\n[security]\nLockout_duration = -5\n"),
              Config{});
}

// Changing a copy of a Config leaves the original unchanged, so the record can be passed on by
// copy.
TEST(Config, ACopyIsIndependent) {
    Config a = Config::parse("[general]\nvt = 4\n");
    Config b = a;
    b.general.vt = 9;
    EXPECT_EQ(a.general.vt, 4u);
}

// The example that gets installed as /etc/kelpdm/config.toml names every key of the record,
// and with every key taken out of its comment it loads as the defaults.
TEST(Config, InstalledExampleListsEveryKeyWithItsDefault) {
    const std::string text =
        kelpdm::test::uncommented(kelpdm::test::read_text_file(KELPDM_DATA_DIR "/config.toml"));
    // The keys in the example must equal those in the default record's log form, so a field added
    // to the record but not to the example fails here.
    EXPECT_EQ(kelpdm::test::toml_keys(text), kelpdm::test::log_form_keys(log_form(Config{})));
    EXPECT_EQ(Config::parse(text), Config{});
}

}  // namespace
}  // namespace kelpdmd
