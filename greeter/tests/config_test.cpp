/*
 * Tests how TOML text becomes a GreeterConfig through GreeterConfig::parse, how default_fallback
 * picks a picture, how GreeterConfig::load reads the first candidate file and logs, and what
 * build_theme, effective_fade_duration_ms and log_form derive from the record. Most tests parse
 * with kNoPictures and compare against defaults(), so the computed fallback is fixed and only the
 * written keys differ. The TempDir fixture gives each test a scratch directory. ConfigLoad builds
 * on it, redirecting the log into a vector so tests can check which lines a load wrote.
 */
#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <kelpdm/error.hpp>
#include <kelpdm/log.hpp>

#include "kelpdm_test/example_config.hpp"

namespace kelpdm::greeter {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Neither path exists, so default_fallback settles on the last one, "/nonexistent/b.jpg", which
// defaults() sets by hand.
const std::vector<std::string> kNoPictures = {"/nonexistent/a.png", "/nonexistent/b.jpg"};

// Every plain parse in these tests goes through this, so the fallback picture never depends on the
// machine's files.
GreeterConfig parse(std::string_view text) {
    return GreeterConfig::parse(text, kNoPictures);
}

// A default-built record lacks the computed fallback, so it is filled in here to equal what parse
// yields from kNoPictures.
GreeterConfig defaults() {
    GreeterConfig config;
    config.kelpbg.fallback = "/nonexistent/b.jpg";
    return config;
}

// --- values and their types ---

TEST(ConfigParse, EmptyTextGivesAllDefaults) {
    // No sections at all: every field is the default and the fallback is the last candidate of
    // kNoPictures.
    EXPECT_EQ(parse(""), defaults());
}

TEST(ConfigParse, EveryKeyOfEverySection) {
    auto config = parse(R"(
[visual]
blur_radius = 30.5
brightness = 0.25
corner_radius = 4
fade_duration_ms = 1000
[kelpbg]
enabled = false
fallback = "/srv/wall.png"
[theme]
panel_background = "#000000"
background_overlay = "#111111"
text_primary = "#222222"
text_secondary = "#333333"
text_error = "#444444"
text_info = "#555555"
accent = "#666666"
font_family = "Serif"
font_size_normal = 11
font_size_large = 13
font_size_title = 17
corner_radius = 2.5
[accessibility]
high_contrast = true
large_text = true
reduce_motion = true
)");
    // Integer 4 and 1000 go into a double and an unsigned field, and 30.5 into a float, so each
    // comparison also checks conversion.
    EXPECT_EQ(config.visual, (VisualConfig{30.5f, 0.25f, 4.0, 1000}));
    EXPECT_EQ(config.kelpbg, (KelpbgIntegration{false, "/srv/wall.png"}));
    // The brace order follows the record's field order: seven colour texts, the font family, three
    // font sizes, then the corner radius.
    ThemeConfig theme{"#000000", "#111111", "#222222", "#333333", "#444444", "#555555",
                      "#666666", "Serif",   11,        13,        17,        2.5};
    EXPECT_EQ(config.theme, theme);
    EXPECT_EQ(config.accessibility, (AccessibilityConfig{true, true, true}));
}

// Only the two written keys change; everything else, the other sections included, compares equal
// to defaults().
TEST(ConfigParse, MissingKeysKeepTheirDefaults) {
    auto config = parse("[visual]\nbrightness = 0.3\n[accessibility]\nlarge_text = true\n");
    GreeterConfig expected = defaults();
    expected.visual.brightness = 0.3f;
    expected.accessibility.large_text = true;
    EXPECT_EQ(config, expected);
}

// Integers are accepted for float and double keys; the font sizes take exactly the 32-bit range,
// -2147483648 and 2147483647, and a fade of zero is allowed.
TEST(ConfigParse, NumbersConvertToTheirKeysTypes) {
    auto config = parse(
        "[visual]\nblur_radius = 7\nbrightness = 1\ncorner_radius = 3\nfade_duration_ms = 0\n"
        "[theme]\ncorner_radius = 9\nfont_size_normal = -2147483648\nfont_size_title = "
        "2147483647\n");
    EXPECT_EQ(config.visual.blur_radius, 7.0f);
    EXPECT_EQ(config.visual.brightness, 1.0f);
    EXPECT_EQ(config.visual.corner_radius, 3.0);
    EXPECT_EQ(config.visual.fade_duration_ms, 0u);
    EXPECT_EQ(config.theme.corner_radius, 9.0);
    EXPECT_EQ(config.theme.font_size_normal, -2147483648);
    EXPECT_EQ(config.theme.font_size_title, 2147483647);
}

// 0.1 has no exact binary form, so brightness must equal the float nearest 0.1 and corner_radius
// the double nearest 0.1.
TEST(ConfigParse, ThirtyTwoBitFloatsAreRoundedAndSixtyFourKeptWhole) {
    auto config = parse("[visual]\nbrightness = 0.1\ncorner_radius = 0.1\n");
    EXPECT_EQ(config.visual.brightness, 0.1f);
    EXPECT_EQ(config.visual.corner_radius, 0.1);
}

// Float spacing at 2^53 is 2^30, so the right result is the next float up, 2^53 + 2^30 =
// 9007200328482816.
TEST(ConfigParse, LargeIntegersRoundOnceToThirtyTwoBits) {
    // 2^53 + 2^29 + 1 lies just above the midpoint between two floats; rounding it to a double
    // first would land on the midpoint and then round down to 2^53.
    auto config = parse("[visual]\nblur_radius = 9007199791611905\n");
    // The exact comparison is what catches a second, double-step rounding.
    EXPECT_EQ(config.visual.blur_radius, 9007200328482816.0f);
}

TEST(ConfigParse, LargestIntegerAsFadeDuration) {
    auto config = parse("visual = { fade_duration_ms = 9223372036854775807 }");
    EXPECT_EQ(config.visual.fade_duration_ms, 9223372036854775807u);
}

// One value of the wrong type anywhere breaks the whole text.
class WrongType : public ::testing::TestWithParam<const char*> {};

// Each parameter is a complete text; parse must throw Error, not skip the bad key or keep a
// default.
TEST_P(WrongType, BreaksTheWholeParse) {
    EXPECT_THROW(parse(GetParam()), Error) << GetParam();
}

// Edge values are included: -5 and 1.5 for the unsigned fade, 2^64 - 1 which TOML cannot hold, and
// font sizes one past either end of the 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Values, WrongType,
    ::testing::Values(
        "[visual]\nfade_duration_ms = 1.5", "[visual]\nfade_duration_ms = -5",
        "[visual]\nfade_duration_ms = \"200\"", "[visual]\nfade_duration_ms = 18446744073709551615",
        "[visual]\nfade_duration_ms = true", "[visual]\nblur_radius = \"25\"",
        "[visual]\nbrightness = true", "[visual]\ncorner_radius = [1]",
        "[visual]\nblur_radius = 1979-05-27", "[kelpbg]\nenabled = 1",
        "[kelpbg]\nenabled = \"true\"", "[kelpbg]\nfallback = 3",
        "[accessibility]\nhigh_contrast = \"yes\"", "[accessibility]\nreduce_motion = 0",
        "[accessibility]\nlarge_text = {}", "[theme]\naccent = 0xff8000",
        "[theme]\npanel_background = [1, 2, 3]", "[theme]\nfont_family = 12",
        "[theme]\nfont_size_normal = 14.0", "[theme]\nfont_size_large = \"18\"",
        "[theme]\nfont_size_title = 2147483648", "[theme]\nfont_size_title = -2147483649",
        "[theme]\ncorner_radius = \"8\"",
        // A section given as something other than a table or an array.
        "visual = 3", "kelpbg = \"on\"", "theme = true", "accessibility = 1.0",
        // The array form follows the same rules.
        "visual = [10, \"bright\"]", "accessibility = [false, 1]",
        "theme = [\"#fff\", \"#000\", \"#111\", \"#222\", \"#333\", \"#444\", \"#555\", \"Sans\", "
        "1.5]",
        // An array of tables is an array whose first value would be blur_radius.
        "[[visual]]\nblur_radius = 1",
        // Broken TOML.
        "[visual", "visual = {", "blur_radius = = 3",
        "[visual]\nbrightness = 0.5\nbrightness = 0.6", "[visual]\n[visual]"));

// The error message must name the C++ record the section was meant to fill, one case per section.
TEST(ConfigParse, WrongSectionKindNamesTheExpectedRecord) {
    struct Case {
        const char* text;
        const char* record;
    };
    for (auto [text, record] :
         {Case{"visual = 1", "struct VisualConfig"}, Case{"kelpbg = 1", "struct KelpbgIntegration"},
          Case{"theme = 1", "struct ThemeConfig"},
          Case{"accessibility = 1", "struct AccessibilityConfig"}}) {
        // Reaching the line after parse means no error was thrown, which fails the case.
        try {
            parse(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_THAT(e.message(), HasSubstr(record));
        }
    }
}

// Key matching is exact and case-sensitive: "Visual" and "Blur_Radius" are unknown and ignored,
// and so is a nested table under accessibility, whatever its values hold.
TEST(ConfigParse, UnknownSectionsAndKeysAreIgnoredWhateverTheirValue) {
    auto config = parse(R"(
shadow = 3
Visual = "not the visual section"
[extra]
anything = [1, "two", { three = 3 }]
[visual]
shadow = "three"
Blur_Radius = "ignored, not blur_radius"
nested = { deep = [1979-05-27] }
brightness = 0.5
[accessibility.extra]
x = 1
)");
    GreeterConfig expected = defaults();
    expected.visual.brightness = 0.5f;
    EXPECT_EQ(config, expected);
}

TEST(ConfigParse, InlineTableForm) {
    auto config = parse("visual = { blur_radius = 30 }\nkelpbg = { enabled = false }\n");
    GreeterConfig expected = defaults();
    expected.visual.blur_radius = 30.0f;
    expected.kelpbg.enabled = false;
    EXPECT_EQ(config, expected);
}

// Array values fill the fields positionally in declaration order; fields past the array's end keep
// their defaults, such as corner radius 16.0 and fade 200 here.
TEST(ConfigParse, ArrayFormInDeclarationOrder) {
    auto two = parse("visual = [10, 0.3]");
    EXPECT_EQ(two.visual, (VisualConfig{10.0f, 0.3f, 16.0, 200}));

    // A fifth value goes beyond the last key and is not even looked at.
    auto five = parse("visual = [10, 0.3, 4.0, 100, true]");
    EXPECT_EQ(five.visual, (VisualConfig{10.0f, 0.3f, 4.0, 100}));
    auto odd = parse("accessibility = [true, false, true, \"never read\", {}]");
    EXPECT_EQ(odd.accessibility, (AccessibilityConfig{true, false, true}));

    // An empty array changes nothing.
    EXPECT_EQ(parse("visual = []"), defaults());

    auto kelpbg = parse("kelpbg = [false, \"/srv/a.jpg\"]");
    EXPECT_EQ(kelpbg.kelpbg, (KelpbgIntegration{false, "/srv/a.jpg"}));

    auto theme = parse("theme = [\"#fff\", \"#000\"]");
    EXPECT_EQ(theme.theme.panel_background, "#fff");
    EXPECT_EQ(theme.theme.background_overlay, "#000");
    // Unfilled theme fields stay empty optionals rather than taking a built-in value.
    EXPECT_EQ(theme.theme.text_primary, std::nullopt);
}

// The config keeps the text; only build_theme parses it, falling back to the built-in accent when
// parsing fails, while "#00ff00" becomes green with full alpha.
TEST(ConfigParse, ColourTextsAreKeptAsWrittenEvenWhenTheyDoNotParse) {
    auto config = parse("[theme]\naccent = \"no colour\"\ntext_info = \"#00ff00\"\n");
    EXPECT_EQ(config.theme.accent, "no colour");
    Theme theme = config.build_theme();
    EXPECT_TRUE(theme.accent == Theme{}.accent);
    EXPECT_TRUE(theme.text_info == (Color{0, 1, 0, 1}));
}

// --- the fallback picture ---

class TempDir : public ::testing::Test {
  protected:
    // mkdtemp rewrites the XXXXXX in place, hence the writable buffer; dir_ is set only once
    // creation succeeded.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelpdm-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Owner permissions are restored first because a test strips them, and remove_all could not
    // then descend; failures are ignored so cleanup never fails a test.
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }
    std::string path(std::string_view name) const { return (dir_ / name).string(); }
    // Parent directories are created so that names like "etc/greeter.toml" work directly.
    std::string write(std::string_view name, std::string_view text) const {
        std::string p = path(name);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    fs::path dir_;
};

using DefaultFallback = TempDir;

// The last candidate is returned even when nothing exists; once files appear, the earliest
// existing one wins.
TEST_F(DefaultFallback, FirstExistingCandidateWins) {
    std::vector<std::string> candidates = {path("a.png"), path("b.jpg")};
    EXPECT_EQ(default_fallback(candidates), path("b.jpg")) << "neither exists: the last one";
    write("b.jpg", "");
    EXPECT_EQ(default_fallback(candidates), path("b.jpg"));
    write("a.png", "");
    EXPECT_EQ(default_fallback(candidates), path("a.png"));
}

// A directory counts as existing, but a dangling link does not, because its target is checked.
TEST_F(DefaultFallback, AnyKindOfFileCountsAndLinksAreFollowed) {
    fs::create_directory(path("a.png"));
    EXPECT_EQ(default_fallback({path("a.png"), path("b.jpg")}), path("a.png"));
    fs::create_symlink(path("missing"), path("dangling.png"));
    EXPECT_EQ(default_fallback({path("dangling.png"), path("b.jpg")}), path("b.jpg"));
}

// Disabling kelpbg does not suppress the computed fallback; only a written fallback replaces it.
TEST_F(DefaultFallback, IsComputedOnlyWhenTheFileNamesNone) {
    write("a.png", "");
    std::vector<std::string> pictures = {path("a.png"), path("b.jpg")};
    EXPECT_EQ(GreeterConfig::parse("", pictures).kelpbg.fallback, path("a.png"));
    EXPECT_EQ(GreeterConfig::parse("kelpbg = { enabled = false }", pictures).kelpbg,
              (KelpbgIntegration{false, path("a.png")}));
    EXPECT_EQ(GreeterConfig::parse("kelpbg = { fallback = \"/x.png\" }", pictures).kelpbg.fallback,
              "/x.png");
    EXPECT_EQ(GreeterConfig::defaults({{}, pictures}).kelpbg.fallback, path("a.png"));
}

// --- loading the file ---

class ConfigLoad : public TempDir {
  protected:
    // Debug level is needed for the "No config file found" line; the output hook collects each
    // line, and both candidate files lie inside the scratch directory, first in etc, then in
    // share.
    void SetUp() override {
        TempDir::SetUp();
        log::init(log::Options{*log::Filter::parse("debug"), false});
        log::set_output([this](std::string_view line) { lines_.emplace_back(line); });
        where_.config_files = {path("etc/greeter.toml"), path("share/greeter.toml")};
        where_.fallback_pictures = kNoPictures;
    }
    // The hook captures this fixture's vector, so it is removed before the fixture goes away.
    void TearDown() override {
        log::set_output(nullptr);
        TempDir::TearDown();
    }

    ConfigLocations where_;
    std::vector<std::string> lines_;
};

// The leading space before the level makes " INFO" match a level padded to the width of "DEBUG";
// the trailing newline ties the message to the end of the line.
MATCHER_P2(LogLine, level, message, "") {
    return arg.find(std::string(" ") + level + " kelpdm_greeter::config: " + message + "\n") !=
           std::string::npos;
}

// With neither candidate present the load still succeeds and writes exactly one debug line.
TEST_F(ConfigLoad, NoFileGivesDefaultsAndSaysSo) {
    EXPECT_EQ(GreeterConfig::load(where_), defaults());
    EXPECT_THAT(lines_,
                ::testing::ElementsAre(LogLine("DEBUG", "No config file found, using defaults")));
}

// An empty file counts as found: the info line names it, with the path in quotes.
TEST_F(ConfigLoad, EmptyFileIsLoaded) {
    write("etc/greeter.toml", "");
    EXPECT_EQ(GreeterConfig::load(where_), defaults());
    std::string quoted = "\"" + path("etc/greeter.toml") + "\"";
    EXPECT_THAT(lines_,
                ::testing::ElementsAre(LogLine(" INFO", "Loaded greeter config from " + quoted)));
}

// The second file's blur_radius of 3 is not merged; the default of 25 stays.
TEST_F(ConfigLoad, OnlyTheFirstOfTwoFilesIsRead) {
    write("etc/greeter.toml", "[visual]\nbrightness = 0.1\n");
    write("share/greeter.toml", "[visual]\nblur_radius = 3\n");
    auto config = GreeterConfig::load(where_);
    EXPECT_EQ(config.visual.brightness, 0.1f);
    EXPECT_EQ(config.visual.blur_radius, 25.0f);
}

TEST_F(ConfigLoad, SecondCandidateWhenTheFirstIsMissing) {
    write("share/greeter.toml", "[visual]\nblur_radius = 3\n");
    EXPECT_EQ(GreeterConfig::load(where_).visual.blur_radius, 3.0f);
    EXPECT_THAT(lines_,
                ::testing::ElementsAre(LogLine(
                    " INFO", "Loaded greeter config from \"" + path("share/greeter.toml") + "\"")));
}

// Checks the outer message exactly and that at least one cause follows it in the chain.
void expect_error(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_GE(e.chain().size(), 2u) << "the cause is kept";
    }
}

// A directory at the first path fails to read, and the load stops there instead of moving on to
// the existing second file; nothing is logged.
TEST_F(ConfigLoad, UnreadableFirstFileIsAnErrorAndTheSecondIsNotLookedAt) {
    fs::create_directories(path("etc/greeter.toml"));
    write("share/greeter.toml", "[visual]\nblur_radius = 3\n");
    expect_error([&] { GreeterConfig::load(where_); },
                 "Failed to read config from \"" + path("etc/greeter.toml") + "\"");
    EXPECT_TRUE(lines_.empty());
}

// Root reads every file, so as root the load runs in a child that has dropped to nobody.
TEST_F(ConfigLoad, FileWithoutReadPermission) {
    // The file loses all permissions, while the directories above keep execute bits so an
    // unprivileged user can reach it but not read it.
    std::string p = write("etc/greeter.toml", "");
    fs::permissions(p, fs::perms::none);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(path("etc"), fs::perms::owner_all | fs::perms::others_exec);
    const std::string expected = "Failed to read config from \"" + p + "\"";
    auto load_fails_as_expected = [&] {
        try {
            GreeterConfig::load(where_);
        } catch (const Error& e) {
            // The chain must be exactly the outer message and the operating system's
            // permission-denied text.
            return e.message() == expected && e.chain().size() == 2 &&
                   e.chain()[1] == "Permission denied (os error 13)";
        }
        return false;
    };
    // A non-root user is already refused, so no child is needed.
    if (::geteuid() != 0) {
        EXPECT_TRUE(load_fails_as_expected());
        return;
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, since after setuid the process could no longer
        // change its group; 65534 is the conventional nobody id.
        bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped && load_fails_as_expected() ? 0 : 1);
    }
    // The child reports only through its exit status, which the parent checks.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A FIFO planted at the path must not hang the greeter before it has a window.
TEST_F(ConfigLoad, FifoWithoutWriterReadsAsEmpty) {
    fs::create_directories(path("etc"));
    // Nobody ever opens the FIFO for writing.
    ASSERT_EQ(::mkfifo(path("etc/greeter.toml").c_str(), 0644), 0);
    // The load must return, and the read counts as an empty file, so the result is plain defaults.
    EXPECT_EQ(GreeterConfig::load(where_), defaults());
}

TEST_F(ConfigLoad, BytesThatAreNotUtf8AreAReadError) {
    // The bytes 0xff 0xfe cannot occur in UTF-8, so this fails as a read error, before any TOML
    // parsing.
    std::string p = write("etc/greeter.toml", "[theme]\nfont_family = \"\xff\xfe\"\n");
    expect_error([&] { GreeterConfig::load(where_); }, "Failed to read config from \"" + p + "\"");
}

TEST_F(ConfigLoad, BrokenFileIsAParseErrorAndLogsNothing) {
    // The valid [visual] of the same file is not used either.
    std::string p = write("etc/greeter.toml",
                          "[visual]\nblur_radius = 3\n[accessibility]\nhigh_contrast = \"yes\"\n");
    // One bad value rejects the file, and no "Loaded" line is written.
    expect_error([&] { GreeterConfig::load(where_); }, "Failed to parse config from \"" + p + "\"");
    EXPECT_TRUE(lines_.empty());
}

// A double quote in the file name appears escaped as \" inside the quoted path of the message.
TEST_F(ConfigLoad, PathIsQuotedWithEscapes) {
    std::string p = write("etc/we\"ird.toml", "[");
    where_.config_files = {p};
    std::string escaped = path("etc/we\\\"ird.toml");
    expect_error([&] { GreeterConfig::load(where_); },
                 "Failed to parse config from \"" + escaped + "\"");
}

// The config path is a symlink to real.toml elsewhere in the scratch directory; its brightness of
// 0.9 must come through.
TEST_F(ConfigLoad, SymbolicLinksAreFollowed) {
    write("real.toml", "[visual]\nbrightness = 0.9\n");
    fs::create_directories(path("etc"));
    fs::create_symlink(path("real.toml"), path("etc/greeter.toml"));
    EXPECT_EQ(GreeterConfig::load(where_).visual.brightness, 0.9f);
}

// --- what the start-up takes from it ---

TEST(GreeterConfig, BuildThemeUsesTheAccessibilitySwitchesAndLeavesTheConfig) {
    // Large text turns the configured normal size of 15 into 18 and yields a title of 35; high
    // contrast supplies text_info, yet the configured text_secondary still wins.
    auto config = parse(
        "[theme]\nfont_size_normal = 15\ntext_secondary = \"#AAAAAA\"\n"
        "[accessibility]\nhigh_contrast = true\nlarge_text = true\n");
    GreeterConfig before = config;
    Theme theme = config.build_theme();
    EXPECT_EQ(theme.font_size_normal, 18);
    EXPECT_EQ(theme.font_size_title, 35);
    EXPECT_TRUE(theme.text_info == Theme::high_contrast_defaults().text_info);
    EXPECT_TRUE(theme.text_secondary == (Color{0xaa / 255.0, 0xaa / 255.0, 0xaa / 255.0, 1}));
    // build_theme must not modify the record it reads.
    EXPECT_EQ(config, before);
}

TEST(GreeterConfig, VisualCornerRadiusDoesNotReachTheTheme) {
    // A visual corner_radius leaves the theme's 16.0, while a theme corner_radius of 4 sets it.
    EXPECT_EQ(parse("[visual]\ncorner_radius = 4").build_theme().corner_radius, 16.0);
    EXPECT_EQ(parse("[theme]\ncorner_radius = 4").build_theme().corner_radius, 4.0);
}

// The default fade is 200 ms; reduce_motion forces 0 even over a configured 1000.
TEST(GreeterConfig, ReducedMotionMeansNoFade) {
    EXPECT_EQ(parse("").effective_fade_duration_ms(), 200u);
    EXPECT_EQ(parse("[visual]\nfade_duration_ms = 1000").effective_fade_duration_ms(), 1000u);
    EXPECT_EQ(parse("[visual]\nfade_duration_ms = 1000\n[accessibility]\nreduce_motion = true")
                  .effective_fade_duration_ms(),
              0u);
}

// Of the two pictures the first does not exist, so the fallback is the second; floats print with
// ".0" and unset theme fields as None.
TEST(GreeterConfig, LogFormOfTheDefaults) {
    EXPECT_EQ(
        GreeterConfig::defaults(
            {{}, {"/nonexistent/x.png", "/usr/share/kelpdm/backgrounds/default.jpg"}})
            .log_form(),
        "GreeterConfig { visual: VisualConfig { blur_radius: 25.0, brightness: 0.6, "
        "corner_radius: 16.0, fade_duration_ms: 200 }, kelpbg: KelpbgIntegration { enabled: "
        "true, fallback: \"/usr/share/kelpdm/backgrounds/default.jpg\" }, theme: ThemeConfig { "
        "panel_background: None, background_overlay: None, text_primary: None, text_secondary: "
        "None, text_error: None, text_info: None, accent: None, font_family: None, "
        "font_size_normal: None, font_size_large: None, font_size_title: None, corner_radius: "
        "None }, accessibility: AccessibilityConfig { high_contrast: false, large_text: false, "
        "reduce_motion: false } }");
}

// The array form fills blur 0.1, brightness 1, corner 2.5 and fade 0; the tab in the fallback is
// printed as \t, and set theme fields appear as Some(...).
TEST(GreeterConfig, LogFormOfConfiguredValues) {
    auto config = parse(
        "visual = [0.1, 1, 2.5, 0]\nkelpbg = { enabled = false, fallback = \"/a\\tb\" }\n"
        "theme = { corner_radius = 8, font_size_normal = 12, accent = \"#fff\" }\n"
        "accessibility = [true]\n");
    EXPECT_EQ(config.log_form(),
              "GreeterConfig { visual: VisualConfig { blur_radius: 0.1, brightness: 1.0, "
              "corner_radius: 2.5, fade_duration_ms: 0 }, kelpbg: KelpbgIntegration { enabled: "
              "false, fallback: \"/a\\tb\" }, theme: ThemeConfig { panel_background: None, "
              "background_overlay: None, text_primary: None, text_secondary: None, text_error: "
              "None, text_info: None, accent: Some(\"#fff\"), font_family: None, "
              "font_size_normal: Some(12), font_size_large: None, font_size_title: None, "
              "corner_radius: Some(8.0) }, accessibility: AccessibilityConfig { high_contrast: "
              "true, large_text: false, reduce_motion: false } }");
}

// The example that gets installed as /etc/kelpdm/greeter.toml names every key of the record,
// and its values, taken out of their comments, are the built-in ones: the defaults and, where
// noted, those of high contrast. A configured accent also sets the colours derived from it,
// which the built-in look does not derive, so it is compared by itself.
TEST(ConfigParse, InstalledExampleListsEveryKeyWithItsDefault) {
    // KELPDM_DATA_DIR is a build-time macro locating the installable example.
    const std::string example = kelpdm::test::read_text_file(KELPDM_DATA_DIR "/greeter.toml");
    const std::string text = kelpdm::test::uncommented(example);
    // The example's key set must equal the record's, as read from the field names in log_form.
    EXPECT_EQ(kelpdm::test::toml_keys(text),
              kelpdm::test::log_form_keys(GreeterConfig::defaults().log_form()));

    GreeterConfig config = GreeterConfig::parse(text, kNoPictures);
    const GreeterConfig defaults = GreeterConfig::defaults({{}, kNoPictures});
    EXPECT_EQ(config.visual, defaults.visual);
    EXPECT_EQ(config.accessibility, defaults.accessibility);
    EXPECT_EQ(config.kelpbg.enabled, defaults.kelpbg.enabled);
    // The example names the last built-in fallback picture, not what default_fallback happens to
    // find.
    EXPECT_EQ(config.kelpbg.fallback, ConfigLocations{}.fallback_pictures.back())
        << "the picture kelpdm installs";
    ASSERT_TRUE(config.theme.accent);
    // The accent is compared alone; clearing it lets the remaining theme equal the built-in Theme
    // exactly.
    EXPECT_EQ(Color::parse(*config.theme.accent), Theme{}.accent);
    config.theme.accent.reset();
    EXPECT_EQ(std::move(config.theme).into_theme(false, false), Theme{});

    // The second argument takes the alternatives marked for high contrast, which must reproduce
    // the high-contrast defaults.
    GreeterConfig high_contrast =
        GreeterConfig::parse(kelpdm::test::uncommented(example, true), kNoPictures);
    ASSERT_TRUE(high_contrast.theme.accent);
    EXPECT_EQ(Color::parse(*high_contrast.theme.accent), Theme::high_contrast_defaults().accent);
    high_contrast.theme.accent.reset();
    EXPECT_EQ(std::move(high_contrast.theme).into_theme(true, false),
              Theme::high_contrast_defaults());
}

}  // namespace
}  // namespace kelpdm::greeter
