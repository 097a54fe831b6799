/*
 * Tests `Color::parse` on hex forms, `rgb()`/`rgba()` forms, white space and a decimal-comma
 * locale. It also tests how `ThemeConfig::into_theme(high_contrast, large_text)` lays configured
 * keys over the default or the high-contrast Theme. Further tests cover how a configured accent
 * fills the slots derived from it, how large text scales the three font sizes, and the text
 * `log_form` gives. Parameterised suites hold the parse and large-text tables, and `expect_color`
 * compares channel by channel.
 */
#include "theme.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace kelpdm::greeter {

// Found by the test macros' printing; outside the unnamed namespace so lookup by argument
// type reaches it.
std::ostream& operator<<(std::ostream& os, const Color& c) {
    // Prints all four channels, so a failed comparison shows the whole colour.
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

namespace {

// EXPECT_DOUBLE_EQ allows a few units of last-place difference per channel, so values such as
// 0x80/255 compare equal however they were computed.
void expect_color(const Color& actual, const Color& expected) {
    EXPECT_DOUBLE_EQ(actual.r, expected.r) << actual;
    EXPECT_DOUBLE_EQ(actual.g, expected.g) << actual;
    EXPECT_DOUBLE_EQ(actual.b, expected.b) << actual;
    EXPECT_DOUBLE_EQ(actual.a, expected.a) << actual;
}

// The value of a 0x80 channel byte, as used by the "80" pairs in the hex cases.
constexpr double k128 = 128.0 / 255.0;

struct ParseCase {
    const char* text;
    std::optional<Color> expected;
};

class ColorParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ColorParse, Reads) {
    const auto& c = GetParam();
    auto parsed = Color::parse(c.text);
    // Whether a value was parsed must match first; only then are the channels compared, so a wrong
    // rejection never dereferences an empty optional.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << "\"" << c.text << "\"";
    if (parsed) expect_color(*parsed, *c.expected);
}

// The cases accept '#' followed by 6 or 8 hex digits in either case, with the 8-digit form's last
// pair as alpha (#FF800080 → alpha k128). White space around the value is ignored, and so is a
// doubled '#'. They reject a missing '#', 3, 4, 7 or 10 digits, non-hex characters, inner spaces
// and signs.
INSTANTIATE_TEST_SUITE_P(
    Hex, ColorParse,
    ::testing::Values(ParseCase{"#ff8000", Color{1, k128, 0, 1}},
                      ParseCase{"  #FF8000\t\n", Color{1, k128, 0, 1}},
                      // No-break space and ideographic space count as white space too.
                      ParseCase{"\u00a0#ff8000\u3000", Color{1, k128, 0, 1}},
                      ParseCase{"##ff8000", Color{1, k128, 0, 1}},
                      // Bytes that only look like a blank when read carelessly: an overlong
                      // space and a sequence with an invalid lead byte ending in 0x85 (NEL).
                      ParseCase{"\xc0\xa0#ff8000", std::nullopt},
                      ParseCase{"#ff8000\xf8\x80\x80\x85", std::nullopt},
                      ParseCase{"\xe2\x80\xa8#ff8000\xc2\x85", Color{1, k128, 0, 1}},
                      ParseCase{"#FF800080", Color{1, k128, 0, k128}},
                      ParseCase{"#000000", Color{0, 0, 0, 1}},
                      ParseCase{"#aAbBcC", Color{0xaa / 255.0, 0xbb / 255.0, 0xcc / 255.0, 1}},
                      ParseCase{"ff8000", std::nullopt}, ParseCase{"#fff", std::nullopt},
                      ParseCase{"#ff80", std::nullopt}, ParseCase{"#ff8000f", std::nullopt},
                      ParseCase{"#ff80zz", std::nullopt}, ParseCase{"#", std::nullopt},
                      ParseCase{"#ff 8000", std::nullopt}, ParseCase{"#+f8000", std::nullopt},
                      // Six characters, one of them a non-ASCII letter.
                      ParseCase{"#ff80\u00e90", std::nullopt},
                      ParseCase{"#ff8000ff00", std::nullopt}));

// These cases scale channels by their size. If all three channels are ≤ 1 they are taken as they
// are, e.g. rgb(1, 0.5, 0) and rgb(-1, 0, 0). Otherwise all three are divided by 255: in rgb(+.5,
// 5., 1e-1) the 5 pushes 0.5 to 0.5/255. Alpha is never scaled, so 128 stays 128. Extra ')' at the
// end and a repeated "rgb(" prefix are accepted. Uppercase names, a space before '(', a missing
// ')', hex numbers and the wrong number of channels are rejected.
INSTANTIATE_TEST_SUITE_P(
    Functions, ColorParse,
    ::testing::Values(
        ParseCase{"rgb(255, 128, 0)", Color{1, k128, 0, 1}},
        ParseCase{"rgb(1, 0.5, 0)", Color{1, 0.5, 0, 1}},
        ParseCase{"rgb(1, 2, 3)", Color{1 / 255.0, 2 / 255.0, 3 / 255.0, 1}},
        ParseCase{"rgba(255, 255, 255, 0.5)", Color{1, 1, 1, 0.5}},
        ParseCase{"rgba(255, 255, 255, 128)", Color{1, 1, 1, 128}},
        ParseCase{"rgb( 10 ,  20 , 30 )", Color{10 / 255.0, 20 / 255.0, 30 / 255.0, 1}},
        ParseCase{"rgb(10, 20, 30)))", Color{10 / 255.0, 20 / 255.0, 30 / 255.0, 1}},
        ParseCase{"rgb(rgb(10, 20, 30)", Color{10 / 255.0, 20 / 255.0, 30 / 255.0, 1}},
        ParseCase{"rgba(rgba(0, 0, 0, 0.25)", Color{0, 0, 0, 0.25}},
        ParseCase{"rgb(-1, 0, 0)", Color{-1, 0, 0, 1}},
        ParseCase{"rgb(+.5, 5., 1e-1)", Color{0.5 / 255.0, 5 / 255.0, 0.1 / 255.0, 1}},
        ParseCase{"rgb(2E2, 0, 0)", Color{200 / 255.0, 0, 0, 1}},
        ParseCase{"  rgb(0, 0, 1)  ", Color{0, 0, 1, 1}}, ParseCase{"rgb(10, 20)", std::nullopt},
        ParseCase{"rgba(10, 20, 30)", std::nullopt}, ParseCase{"rgb(10, 20, 30", std::nullopt},
        ParseCase{"RGB(10, 20, 30)", std::nullopt}, ParseCase{"rgb(10, 20, 30, 40)", std::nullopt},
        ParseCase{"rgba(1, 2, 3, 4, 5)", std::nullopt}, ParseCase{"rgb(1, 2, 3,)", std::nullopt},
        ParseCase{"rgb()", std::nullopt}, ParseCase{"rgb(a, b, c)", std::nullopt},
        ParseCase{"rgb(1 2, 3, 4)", std::nullopt}, ParseCase{"rgb(0x10, 0, 0)", std::nullopt},
        ParseCase{"rgb(., 0, 0)", std::nullopt}, ParseCase{"rgb(1e, 0, 0)", std::nullopt},
        ParseCase{"rgb (1, 2, 3)", std::nullopt}, ParseCase{"hsl(1, 2, 3)", std::nullopt},
        ParseCase{"", std::nullopt}, ParseCase{" \t ", std::nullopt},
        ParseCase{"red", std::nullopt}));

// A locale whose decimal separator is a comma, compiled into `dir`; its name, or none when
// the locale compiler is missing.
std::optional<std::string> make_comma_locale(const std::filesystem::path& dir) {
    // The locale source defines only LC_NUMERIC, with ',' as the decimal point. It is written into
    // the temporary directory that LOCPATH will later point at.
    std::ofstream(dir / "comma.src") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                        "grouping 3;3\nEND LC_NUMERIC\n";
    // -c: the source defines only the numeric category; the others stay those of POSIX.
    std::string command = "localedef -c -i '" + (dir / "comma.src").string() +
                          "' -f ANSI_X3.4-1968 '" + (dir / "comma").string() + "' >/dev/null 2>&1";
    // The return value is ignored and the output discarded. Success is judged only by whether the
    // compiled LC_NUMERIC file exists.
    std::system(command.c_str());
    if (!std::filesystem::exists(dir / "comma" / "LC_NUMERIC")) return std::nullopt;
    return "comma";
}

// This test switches the process to a locale with a decimal comma, parses "rgb(1, 0.5, 0.25e0)",
// and expects 0.5 and 0.25 to be read with '.' anyway.
TEST(ColorParse, DecimalPointDoesNotDependOnTheLocale) {
    // Something in the process may switch LC_NUMERIC to a locale with a decimal comma.
    std::string dir_pattern =
        (std::filesystem::temp_directory_path() / "kelpdm-locale-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string becomes the directory's real path.
    ASSERT_NE(::mkdtemp(dir_pattern.data()), nullptr);
    std::filesystem::path dir = dir_pattern;
    auto name = make_comma_locale(dir);
    // Copied into a std::string because the pointer setlocale returns may be overwritten by the
    // next setlocale call.
    std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    ::setenv("LOCPATH", dir.c_str(), 1);
    bool switched = name && std::setlocale(LC_NUMERIC, name->c_str()) != nullptr;
    // The switch only counts if localeconv really reports ',', since the locale might load but
    // keep '.'.
    bool comma = switched && std::localeconv()->decimal_point == std::string(",");
    auto parsed = Color::parse("rgb(1, 0.5, 0.25e0)");
    // The locale, LOCPATH and the directory are all restored or removed before any assertion or
    // skip, so a failure cannot leave the process in the comma locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma could be made";
    ASSERT_TRUE(parsed);
    EXPECT_DOUBLE_EQ(parsed->g, 0.5);
    EXPECT_DOUBLE_EQ(parsed->b, 0.25);
}

// --- into_theme ---

TEST(IntoTheme, NoSectionNoSwitchesGivesTheDefaults) {
    // No keys and neither switch: the result must equal a default-constructed Theme, and these are
    // those defaults value by value.
    Theme theme = ThemeConfig{}.into_theme(false, false);
    EXPECT_EQ(theme, Theme{});
    EXPECT_EQ(theme.font_family, "Sans");
    EXPECT_EQ(theme.font_size_normal, 14);
    EXPECT_EQ(theme.font_size_large, 18);
    EXPECT_EQ(theme.font_size_title, 24);
    EXPECT_DOUBLE_EQ(theme.corner_radius, 16.0);
    expect_color(theme.panel_background, {0.1, 0.1, 0.1, 0.85});
    expect_color(theme.background_overlay, {0, 0, 0, 0});
    expect_color(theme.text_primary, {1, 1, 1, 1});
    expect_color(theme.text_secondary, {0.8, 0.8, 0.8, 1});
    expect_color(theme.text_error, {1, 0.3, 0.3, 1});
    expect_color(theme.text_info, {0.7, 0.7, 0.7, 1});
    expect_color(theme.accent, {0.2, 0.5, 0.8, 1});
    expect_color(theme.accent_light, {0.3, 0.6, 0.9, 1});
    expect_color(theme.input_background, {0.25, 0.25, 0.25, 1});
    expect_color(theme.input_background_focused, {0.2, 0.4, 0.6, 1});
    expect_color(theme.input_border_focused, {0.3, 0.6, 0.9, 1});
    expect_color(theme.button_background, {0.2, 0.5, 0.8, 1});
    expect_color(theme.button_background_busy, {0.3, 0.3, 0.3, 1});
}

TEST(IntoTheme, HighContrastColumn) {
    // The high-contrast switch alone gives `high_contrast_defaults()`, with larger fonts, a
    // smaller radius and its own colours.
    Theme theme = ThemeConfig{}.into_theme(true, false);
    EXPECT_EQ(theme, Theme::high_contrast_defaults());
    EXPECT_EQ(theme.font_family, "Sans");
    EXPECT_EQ(theme.font_size_normal, 16);
    EXPECT_EQ(theme.font_size_large, 20);
    EXPECT_EQ(theme.font_size_title, 28);
    EXPECT_DOUBLE_EQ(theme.corner_radius, 8.0);
    expect_color(theme.panel_background, {0, 0, 0, 0.95});
    expect_color(theme.background_overlay, {0, 0, 0, 0.5});
    expect_color(theme.text_primary, {1, 1, 1, 1});
    expect_color(theme.text_secondary, {1, 1, 0, 1});
    expect_color(theme.text_error, {1, 0.2, 0.2, 1});
    expect_color(theme.text_info, {0.2, 1, 0.2, 1});
    expect_color(theme.accent, {0, 0.8, 1, 1});
    // Constants of their own, not the accent plus 0.1.
    expect_color(theme.accent_light, {0.2, 1, 1, 1});
    expect_color(theme.input_background, {0, 0, 0, 1});
    expect_color(theme.input_background_focused, {0, 0.2, 0.4, 1});
    expect_color(theme.input_border_focused, {1, 1, 0, 1});
    expect_color(theme.button_background, {0, 0.6, 0.8, 1});
    expect_color(theme.button_background_busy, {0.3, 0.3, 0.3, 1});
}

// Member pointers pair each of the seven colour keys with its Theme slot. Setting one key to
// #102030 must change exactly that slot, in both modes.
TEST(IntoTheme, EachColourKeyReachesItsSlot) {
    struct Slot {
        std::optional<std::string> ThemeConfig::*key;
        Color Theme::*slot;
    };
    const Slot slots[] = {
        {&ThemeConfig::panel_background, &Theme::panel_background},
        {&ThemeConfig::background_overlay, &Theme::background_overlay},
        {&ThemeConfig::text_primary, &Theme::text_primary},
        {&ThemeConfig::text_secondary, &Theme::text_secondary},
        {&ThemeConfig::text_error, &Theme::text_error},
        {&ThemeConfig::text_info, &Theme::text_info},
        {&ThemeConfig::accent, &Theme::accent},
    };
    for (bool high_contrast : {false, true}) {
        for (const auto& s : slots) {
            ThemeConfig config;
            config.*s.key = "#102030";
            Theme theme = std::move(config).into_theme(high_contrast, false);
            expect_color(theme.*s.slot, {0x10 / 255.0, 0x20 / 255.0, 0x30 / 255.0, 1});
        }
    }
}

// A configured key beats the high-contrast default, while unset keys (text_info here) keep the
// high-contrast values.
TEST(IntoTheme, ConfiguredColourWinsInHighContrast) {
    ThemeConfig config;
    config.text_secondary = "#AAAAAA";
    Theme theme = std::move(config).into_theme(true, false);
    expect_color(theme.text_secondary, {0xaa / 255.0, 0xaa / 255.0, 0xaa / 255.0, 1});
    expect_color(theme.text_info, {0.2, 1, 0.2, 1});
}

// Keys that fail to parse are dropped one by one, so the whole theme equals the chosen mode's
// base.
TEST(IntoTheme, UnreadableColourKeepsTheModesDefault) {
    for (bool high_contrast : {false, true}) {
        ThemeConfig config;
        config.panel_background = "not a colour";
        config.text_error = "#12345";
        Theme base = high_contrast ? Theme::high_contrast_defaults() : Theme{};
        Theme theme = std::move(config).into_theme(high_contrast, false);
        EXPECT_EQ(theme, base);
    }
}

// The accent fills four more slots. accent_light adds 0.1 per colour channel (0 → 0.1). The
// focused input background halves the accent (0 → 0). The focused border and the button take the
// accent as it is.
TEST(IntoTheme, BlackAccentDerivesItsSlots) {
    ThemeConfig config;
    config.accent = "#000000";
    Theme theme = std::move(config).into_theme(false, false);
    expect_color(theme.accent, {0, 0, 0, 1});
    expect_color(theme.accent_light, {0.1, 0.1, 0.1, 1});
    expect_color(theme.input_background_focused, {0, 0, 0, 1});
    expect_color(theme.input_border_focused, {0, 0, 0, 1});
    expect_color(theme.button_background, {0, 0, 0, 1});
    // Not derived from the accent.
    expect_color(theme.input_background, {0.25, 0.25, 0.25, 1});
    expect_color(theme.button_background_busy, {0.3, 0.3, 0.3, 1});
}

// With accent (1, 1, 1, k128) in high contrast: accent_light caps 1 + 0.1 at 1 and keeps the
// alpha. The focused box halves to 0.5 with alpha forced to 1, and the border and button keep
// k128. input_background stays the high-contrast black because it is not derived from the accent.
TEST(IntoTheme, TranslucentWhiteAccentKeepsItsAlphaExceptInTheFocusedBox) {
    ThemeConfig config;
    config.accent = "#FFFFFF80";
    Theme theme = std::move(config).into_theme(true, false);
    expect_color(theme.accent, {1, 1, 1, k128});
    expect_color(theme.accent_light, {1, 1, 1, k128});
    expect_color(theme.input_background_focused, {0.5, 0.5, 0.5, 1});
    expect_color(theme.input_border_focused, {1, 1, 1, k128});
    expect_color(theme.button_background, {1, 1, 1, k128});
    expect_color(theme.input_background, {0, 0, 0, 1});
}

// Only accent_light's +0.1 is capped at 1, e.g. 0.95 → 1. Negatives pass through: -1 → -0.9 light,
// -0.5 focused. Alpha 2 is kept in the light slot, while the focused box still forces alpha to 1.
TEST(IntoTheme, AccentOutsideTheUnitRangeIsNotClamped) {
    ThemeConfig config;
    config.accent = "rgba(-1, 0.5, 0.95, 2)";
    Theme theme = std::move(config).into_theme(false, false);
    expect_color(theme.accent, {-1, 0.5, 0.95, 2});
    expect_color(theme.accent_light, {-0.9, 0.6, 1, 2});
    expect_color(theme.input_background_focused, {-0.5, 0.25, 0.475, 1});
}

// An accent that cannot be read leaves the accent and its four derived slots at their
// high-contrast defaults.
TEST(IntoTheme, UnreadableAccentInHighContrastKeepsAllFiveSlots) {
    ThemeConfig config;
    config.accent = "blue";
    Theme theme = std::move(config).into_theme(true, false);
    EXPECT_EQ(theme, Theme::high_contrast_defaults());
}

// Zero, negative and huge sizes, a negative radius and an unknown family all pass through
// into_theme without change.
TEST(IntoTheme, FontRadiusAndFamilyAreTakenUnchecked) {
    ThemeConfig config;
    config.font_family = "No Such Font";
    config.font_size_normal = 0;
    config.font_size_large = -3;
    config.font_size_title = 1000000;
    config.corner_radius = -2.5;
    Theme theme = std::move(config).into_theme(true, false);
    EXPECT_EQ(theme.font_family, "No Such Font");
    EXPECT_EQ(theme.font_size_normal, 0);
    EXPECT_EQ(theme.font_size_large, -3);
    EXPECT_EQ(theme.font_size_title, 1000000);
    EXPECT_DOUBLE_EQ(theme.corner_radius, -2.5);
}

// `configured`, when set, is used for all three sizes. The last three fields are the sizes
// expected after scaling.
struct LargeTextCase {
    bool high_contrast;
    std::optional<std::int32_t> configured;
    std::int32_t normal;
    std::int32_t large;
    std::int32_t title;
};

class LargeText : public ::testing::TestWithParam<LargeTextCase> {};

// Large text multiplies each size by 1.25 and drops the fraction.
TEST_P(LargeText, ScalesEverySizeAndTruncates) {
    const auto& c = GetParam();
    ThemeConfig config;
    config.font_size_normal = c.configured;
    config.font_size_large = c.configured;
    config.font_size_title = c.configured;
    Theme theme = std::move(config).into_theme(c.high_contrast, true);
    EXPECT_EQ(theme.font_size_normal, c.normal);
    EXPECT_EQ(theme.font_size_large, c.large);
    EXPECT_EQ(theme.font_size_title, c.title);
    // The radius and family are not part of the text size.
    EXPECT_DOUBLE_EQ(theme.corner_radius, c.high_contrast ? 8.0 : 16.0);
    EXPECT_EQ(theme.font_family, "Sans");
}

// The extremes check that scaling saturates instead of overflowing: kMax and kMin come back
// unchanged.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Worked values: 14·1.25 = 17.5 → 17, 18 → 22.5 → 22, 24 → 30; the high-contrast 16, 20, 28 give
// 20, 25, 35. 10 → 12.5 → 12 and 15 → 18.75 → 18. -7 → -8.75 → -8, so truncation goes toward zero.
INSTANTIATE_TEST_SUITE_P(Sizes, LargeText,
                         ::testing::Values(LargeTextCase{false, std::nullopt, 17, 22, 30},
                                           LargeTextCase{true, std::nullopt, 20, 25, 35},
                                           LargeTextCase{false, 10, 12, 12, 12},
                                           LargeTextCase{false, 15, 18, 18, 18},
                                           LargeTextCase{false, -7, -8, -8, -8},
                                           LargeTextCase{true, 0, 0, 0, 0},
                                           LargeTextCase{false, kMax, kMax, kMax, kMax},
                                           LargeTextCase{false, kMin, kMin, kMin, kMin}));

// Every key is listed in a fixed order: unset keys as None, strings quoted with inner quotes
// escaped, integers as they are, and the radius with a ".0".
TEST(ThemeConfigLogForm, AbsentAndGivenKeys) {
    EXPECT_EQ(ThemeConfig{}.log_form(),
              "ThemeConfig { panel_background: None, background_overlay: None, text_primary: "
              "None, text_secondary: None, text_error: None, text_info: None, accent: None, "
              "font_family: None, font_size_normal: None, font_size_large: None, "
              "font_size_title: None, corner_radius: None }");
    ThemeConfig config;
    config.accent = "#ff8000";
    config.font_family = "Deja \"Vu\"";
    config.font_size_title = -2;
    config.corner_radius = 8.0;
    EXPECT_EQ(config.log_form(),
              "ThemeConfig { panel_background: None, background_overlay: None, text_primary: "
              "None, text_secondary: None, text_error: None, text_info: None, accent: "
              "Some(\"#ff8000\"), font_family: Some(\"Deja \\\"Vu\\\"\"), font_size_normal: None, "
              "font_size_large: None, font_size_title: Some(-2), corner_radius: Some(8.0) }");
}

}  // namespace
}  // namespace kelpdm::greeter
