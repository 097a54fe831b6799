/*
 * Tests choose_monitors, which turns output records into a MonitorConfig of lit monitors with
 * exactly one primary and overall width and height, and fallback_config. lit builds a connected
 * output with a CRTC and its geometry, and each helper below it breaks one condition so a layout
 * can show that output is skipped. The primary is the named output if it is lit, otherwise the
 * largest area, with ties going to the later output. Totals are the largest right and bottom
 * edges, computed signed and kept in 16 bits, or the screen size passed in when nothing is lit.
 */
#include "monitors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpdm::greeter {
namespace {

// A connected output showing a CRTC of that geometry.
OutputRecord lit(std::uint32_t id, std::string name, std::int16_t x, std::int16_t y,
                 std::uint16_t width, std::uint16_t height, std::uint32_t crtc = 0) {
    OutputRecord output;
    output.id = id;
    output.name = std::move(name);
    output.connected = true;
    // A crtc of 0 means no CRTC, so by default each output gets its own, 100 plus its id; the
    // mirrored layouts pass 50 to share one.
    output.crtc = crtc ? crtc : 100 + id;
    output.crtc_geometry = CrtcGeometry{x, y, width, height};
    return output;
}

struct Layout {
    const char* what;
    std::vector<OutputRecord> outputs;
    std::uint32_t primary_output;
    std::vector<Monitor> monitors;
    std::uint16_t total_width;
    std::uint16_t total_height;
};

// Lets gtest name a failing parameter by its description.
std::ostream& operator<<(std::ostream& out, const Layout& layout) {
    return out << layout.what;
}

class MonitorChoice : public ::testing::TestWithParam<Layout> {};

TEST_P(MonitorChoice, ListsTheLitOutputsFlagsOnePrimaryAndTotals) {
    const Layout& layout = GetParam();
    const MonitorConfig config = choose_monitors(layout.outputs, layout.primary_output, 1024, 768);
    EXPECT_EQ(config.monitors, layout.monitors);
    EXPECT_EQ(config.total_width, layout.total_width);
    EXPECT_EQ(config.total_height, layout.total_height);
    // With any monitor listed, exactly one must be flagged primary.
    if (!config.monitors.empty()) {
        int flagged = 0;
        for (const Monitor& m : config.monitors) flagged += m.primary;
        EXPECT_EQ(flagged, 1);
    }
}

// Each helper starts from a lit output and removes one thing choose_monitors needs: connection, a
// CRTC, a CRTC answer, or an info answer.
OutputRecord disconnected_with_crtc() {
    OutputRecord output = lit(7, "DP-2", 0, 0, 2560, 1440);
    output.connected = false;
    return output;
}

OutputRecord without_crtc() {
    OutputRecord output = lit(8, "DP-3", 0, 0, 2560, 1440);
    output.crtc = 0;
    return output;
}

OutputRecord crtc_unanswered() {
    OutputRecord output = lit(9, "DP-4", 0, 0, 2560, 1440);
    output.crtc_geometry.reset();
    return output;
}

OutputRecord info_unanswered() {
    OutputRecord output = lit(10, "DP-5", 0, 0, 2560, 1440);
    output.info_answered = false;
    return output;
}

// In the skipped layout, outputs with width 0 or height 0 are dropped too, and primary 7 names the
// disconnected output, so the one lit output becomes primary by area. Negative positions: right
// edges are 0 and 2560, bottom edges 1080 and -200 + 1440 = 1240. Beyond 16 bits: 32000 + 40000 =
// 72000, which wraps to 6464.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MonitorChoice,
    ::testing::Values(
        Layout{"two side by side, the second primary",
               {lit(1, "HDMI-1", 0, 0, 1920, 1080), lit(2, "DP-1", 1920, 0, 1920, 1080)},
               2,
               {{"HDMI-1", 0, 0, 1920, 1080, false}, {"DP-1", 1920, 0, 1920, 1080, true}},
               3840,
               1080},
        Layout{"the first primary",
               {lit(1, "HDMI-1", 0, 0, 1920, 1080), lit(2, "DP-1", 1920, 0, 1920, 1080)},
               1,
               {{"HDMI-1", 0, 0, 1920, 1080, true}, {"DP-1", 1920, 0, 1920, 1080, false}},
               3840,
               1080},
        Layout{"equal areas and no primary: the later wins",
               {lit(1, "HDMI-1", 0, 0, 1920, 1080), lit(2, "DP-1", 1920, 0, 1920, 1080)},
               0,
               {{"HDMI-1", 0, 0, 1920, 1080, false}, {"DP-1", 1920, 0, 1920, 1080, true}},
               3840,
               1080},
        Layout{"no primary: the largest area, wherever it lies",
               {lit(1, "eDP-1", 0, 0, 1280, 1024), lit(2, "DP-1", 1280, 0, 1920, 1080),
                lit(3, "DP-2", 3200, 0, 800, 600)},
               0,
               {{"eDP-1", 0, 0, 1280, 1024, false},
                {"DP-1", 1280, 0, 1920, 1080, true},
                {"DP-2", 3200, 0, 800, 600, false}},
               4000,
               1080},
        Layout{"the primary output is not lit: the largest area",
               {lit(1, "DP-1", 0, 0, 3840, 2160), lit(2, "eDP-1", 3840, 0, 1920, 1200)},
               77,
               {{"DP-1", 0, 0, 3840, 2160, true}, {"eDP-1", 3840, 0, 1920, 1200, false}},
               5760,
               2160},
        Layout{"mirrored outputs share the CRTC and both count",
               {lit(1, "HDMI-1", 0, 0, 1920, 1080, 50), lit(2, "DP-1", 0, 0, 1920, 1080, 50)},
               1,
               {{"HDMI-1", 0, 0, 1920, 1080, true}, {"DP-1", 0, 0, 1920, 1080, false}},
               1920,
               1080},
        Layout{"mirrored outputs without a primary: the later one",
               {lit(1, "HDMI-1", 0, 0, 1920, 1080, 50), lit(2, "DP-1", 0, 0, 1920, 1080, 50)},
               0,
               {{"HDMI-1", 0, 0, 1920, 1080, false}, {"DP-1", 0, 0, 1920, 1080, true}},
               1920,
               1080},
        Layout{"disconnected, without CRTC, unanswered, without mode: all skipped",
               {disconnected_with_crtc(), lit(3, "HDMI-1", 0, 0, 1600, 900), without_crtc(),
                crtc_unanswered(), info_unanswered(), lit(4, "VGA-1", 1600, 0, 0, 768),
                lit(5, "DVI-1", 1600, 0, 1024, 0)},
               7,
               {{"HDMI-1", 0, 0, 1600, 900, true}},
               1600,
               900},
        Layout{"negative positions: the edges are summed signed",
               {lit(1, "left", -1920, 0, 1920, 1080), lit(2, "main", 0, -200, 2560, 1440)},
               0,
               {{"left", -1920, 0, 1920, 1080, false}, {"main", 0, -200, 2560, 1440, true}},
               2560,
               1240},
        Layout{"an edge beyond 16 bits is kept in 16 bits",
               {lit(1, "far", 32000, 0, 40000, 100)},
               1,
               {{"far", 32000, 0, 40000, 100, true}},
               static_cast<std::uint16_t>(72000),
               100},
        Layout{"nothing lit: the first screen's size", {without_crtc()}, 0, {}, 1024, 768},
        Layout{"no outputs at all", {}, 0, {}, 1024, 768}));

// The name is built with an explicit length of 6 so its raw bytes, 0xff and a lone 0xc3, are kept
// as they are.
TEST(MonitorNames, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    std::vector<OutputRecord> outputs{lit(1, std::string("DP\xff-1\xc3", 6), 0, 0, 800, 600),
                                      lit(2, "Écran", 800, 0, 800, 600)};
    const MonitorConfig config = choose_monitors(outputs, 1, 800, 600);
    ASSERT_EQ(config.monitors.size(), 2u);
    // Each invalid byte becomes U+FFFD, encoded EF BF BD, while valid UTF-8 such as "Écran" is
    // untouched.
    EXPECT_EQ(config.monitors[0].name, "DP\xEF\xBF\xBD-1\xEF\xBF\xBD");
    EXPECT_EQ(config.monitors[1].name, "Écran");
}

// The fallback is a single primary monitor named "default" at the origin, covering the given
// screen size.
TEST(FallbackConfig, IsOnePrimaryMonitorOfTheScreenSize) {
    const MonitorConfig config = fallback_config(1280, 1024);
    ASSERT_EQ(config.monitors.size(), 1u);
    EXPECT_EQ(config.monitors[0], (Monitor{"default", 0, 0, 1280, 1024, true}));
    EXPECT_EQ(config.total_width, 1280);
    EXPECT_EQ(config.total_height, 1024);
}

}  // namespace
}  // namespace kelpdm::greeter
