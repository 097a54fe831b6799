/*
 * Checks the power buttons' placement, hit testing, hover state, tooltip text and drawing, and the
 * tooltip box, against fixed geometry: three 48-pixel buttons 60 apart whose right and bottom
 * edges sit 24 pixels inside the monitor. The drawing tests render into an in-memory canvas and
 * read pixels back. Each expected colour is built by blending the predicted icon and button fill
 * over black. Broken Cairo contexts check that a failed fill throws Error.
 */
#include "widgets/power_buttons.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <kelpdm/error.hpp>

#include "form_canvas.hpp"
#include "icons.hpp"
#include "theme.hpp"
#include "tooltip.hpp"

namespace kelpdm::greeter {
namespace {

using testing::blend;
using testing::BrokenContext;
using testing::Canvas;
using testing::near_color;
using testing::over_black;
using testing::Rgb;

// With the monitor at x 0, its right edge is at 1920; the last button ends at 1848 + 48 = 1896, 24
// short of it, and 1008 + 48 = 1056 leaves the same 24 at the bottom. The order runs Suspend,
// Reboot, Shutdown from left to right.
TEST(PowerButtonsPlacement, BottomRightOfA1080pMonitor) {
    const PowerButtons power = PowerButtons::place(0, 0, 1920, 1080);
    ASSERT_EQ(power.buttons.size(), 3u);
    const PowerButtonKind kinds[] = {PowerButtonKind::Suspend, PowerButtonKind::Reboot,
                                     PowerButtonKind::Shutdown};
    const double xs[] = {1728, 1788, 1848};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(power.buttons[i].kind, kinds[i]);
        EXPECT_EQ(power.buttons[i].x, xs[i]);
        EXPECT_EQ(power.buttons[i].y, 1008);
        EXPECT_EQ(power.buttons[i].size, 48);
        EXPECT_FALSE(power.buttons[i].hovered);
    }
}

// Offsets count from the monitor's own right and bottom edges: 1920 + 1280 = 3200, so the first
// button sits at 3008 and the last at 3128, and y is 200 + 1024 - 72 = 1152.
TEST(PowerButtonsPlacement, FollowsAMonitorAwayFromTheOrigin) {
    const PowerButtons power = PowerButtons::place(1920, 200, 1280, 1024);
    EXPECT_EQ(power.buttons[0].x, 1920 + 1280 - 192);
    EXPECT_EQ(power.buttons[2].x, 1920 + 1280 - 72);
    EXPECT_EQ(power.buttons[1].y, 200 + 1024 - 72);
}

// Edges are inclusive: Suspend spans 1728 to 1776 at both ends. 1782 falls in the 12-pixel gap
// before Reboot at 1788, and 1840 falls between Reboot's end at 1836 and Shutdown at 1848. A tenth
// of a pixel past any edge misses.
TEST(PowerButtonsClicks, InclusiveEdgesAndGaps) {
    const PowerButtons power = PowerButtons::place(0, 0, 1920, 1080);
    const struct {
        double px, py;
        std::optional<PowerButtonKind> kind;
    } cases[] = {
        {1728, 1008, PowerButtonKind::Suspend},
        {1776, 1056, PowerButtonKind::Suspend},
        {1727.9, 1030, std::nullopt},
        {1776.1, 1030, std::nullopt},
        {1782, 1030, std::nullopt},
        {1788, 1030, PowerButtonKind::Reboot},
        {1836, 1008, PowerButtonKind::Reboot},
        {1840, 1030, std::nullopt},
        {1848, 1030, PowerButtonKind::Shutdown},
        {1896, 1056, PowerButtonKind::Shutdown},
        {1896.1, 1056, std::nullopt},
        {1872, 1007.9, std::nullopt},
        {1872, 1056.1, std::nullopt},
        {1872, 1032, PowerButtonKind::Shutdown},
    };
    for (const auto& c : cases) {
        // Names the failing point, since every case shares one test.
        SCOPED_TRACE(::testing::Message() << "(" << c.px << ", " << c.py << ")");
        EXPECT_EQ(power.handle_click(c.px, c.py), c.kind);
    }
}

TEST(PowerButtonsHover, FollowsThePointer) {
    PowerButtons power = PowerButtons::place(0, 0, 1920, 1080);
    // (1788, 1056) is Reboot's bottom-left corner, hit by the same inclusive edges as clicks, and
    // only that button becomes hovered.
    power.update_hover(1788, 1056);
    EXPECT_FALSE(power.buttons[0].hovered);
    EXPECT_TRUE(power.buttons[1].hovered);
    EXPECT_FALSE(power.buttons[2].hovered);
    ASSERT_NE(power.first_hovered(), nullptr);
    EXPECT_EQ(power.first_hovered()->kind, PowerButtonKind::Reboot);
    // A point in a gap clears the earlier hover, so update_hover recomputes each flag instead of
    // only setting one.
    power.update_hover(1782, 1030);
    EXPECT_EQ(power.first_hovered(), nullptr);
}

TEST(PowerButtonsHover, FirstHoveredInListOrder) {
    PowerButtons power = PowerButtons::place(0, 0, 1920, 1080);
    // The flags are set out of order, yet first_hovered returns the lower index.
    power.buttons[2].hovered = true;
    power.buttons[1].hovered = true;
    EXPECT_EQ(power.first_hovered()->kind, PowerButtonKind::Reboot);
}

TEST(PowerButtonsText, TooltipLabels) {
    EXPECT_EQ(tooltip_text(PowerButtonKind::Shutdown), "Shut Down");
    EXPECT_EQ(tooltip_text(PowerButtonKind::Reboot), "Restart");
    EXPECT_EQ(tooltip_text(PowerButtonKind::Suspend), "Sleep");
}

// A monitor of 200x100 at the origin: buttons at x 8, 68, 128 and y 28, icon centres at
// (32, 52), (92, 52), (152, 52).
class PowerDrawing : public ::testing::Test {
  protected:
    // The canvas matches the monitor passed to place, so button coordinates are canvas pixels.
    Canvas canvas{200, 100};
    PowerButtons power = PowerButtons::place(0, 0, 200, 100);

    void render() { power.render(canvas.cr()); }
    const PowerButton& button(PowerButtonKind kind) const {
        for (const PowerButton& b : power.buttons) {
            if (b.kind == kind) return b;
        }
        throw std::logic_error("no such button");
    }
    // Leaves exactly one button hovered and clears the rest, so each case starts from the same
    // state.
    void hover(PowerButtonKind kind) {
        for (PowerButton& b : power.buttons) b.hovered = b.kind == kind;
    }
    // The button fill: white at alpha 0.15 when hovered, 0.05 otherwise.
    static Color background(bool hovered) { return {1, 1, 1, hovered ? 0.15 : 0.05}; }
    // The expected colour where the icon fully covers a pixel: the icon over the button fill over
    // opaque black, then passed through over_black like the other expected colours.
    static Rgb icon_on(bool hovered, const Color& icon) {
        return over_black(blend(icon, blend(background(hovered), {0, 0, 0, 1})));
    }
};

TEST_F(PowerDrawing, BackgroundAlphaByHover) {
    hover(PowerButtonKind::Reboot);
    render();
    canvas.save_png("power_buttons");
    // (9, 52) lies inside Suspend, (69, 52) inside the hovered Reboot and (129, 40) inside
    // Shutdown, each clear of the icons.
    EXPECT_TRUE(near_color(canvas.at(9, 52), over_black(background(false))));
    EXPECT_TRUE(near_color(canvas.at(69, 52), over_black(background(true))));
    EXPECT_TRUE(near_color(canvas.at(129, 40), over_black(background(false))));
    // Corners rounded with radius 12; the gaps between buttons stay empty.
    EXPECT_TRUE(near_color(canvas.at(128, 28), {0, 0, 0}));
    EXPECT_TRUE(near_color(canvas.at(60, 52), {0, 0, 0}));
}

TEST_F(PowerDrawing, PowerSymbolOpenAtTheTop) {
    render();
    const Rgb idle_icon = icon_on(false, {0.8, 0.8, 0.8, 0.9});
    const Rgb empty = over_black(background(false));
    // Shutdown's icon centre: 128 + 24 and 28 + 24.
    const double cx = 152, cy = 52;
    EXPECT_TRUE(near_color(canvas.at(cx, cy + 8), idle_icon));  // bottom of the ring
    EXPECT_TRUE(near_color(canvas.at(cx - 9, cy), idle_icon));  // left of the ring
    EXPECT_TRUE(near_color(canvas.at(cx + 2, cy - 9), empty));  // the gap beside the stem
    EXPECT_TRUE(near_color(canvas.at(cx - 3, cy - 9), empty));
    EXPECT_TRUE(near_color(canvas.at(cx, cy - 6), idle_icon));  // the stem
    EXPECT_TRUE(near_color(canvas.at(cx + 4, cy + 1), empty));  // inside the ring
}

TEST_F(PowerDrawing, HoveredIconColours) {
    const struct {
        PowerButtonKind kind;
        int x, y;  // a pixel fully covered by the icon
    } cases[] = {
        {PowerButtonKind::Shutdown, 152, 60},
        {PowerButtonKind::Reboot, 92, 59},
        {PowerButtonKind::Suspend, 25, 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // A fresh canvas for each kind keeps an earlier hovered colour from showing through.
        Canvas fresh(200, 100);
        hover(c.kind);
        power.render(fresh.cr());
        // The hovered colour of each kind, blended over the hovered fill.
        EXPECT_TRUE(near_color(fresh.at(c.x, c.y), icon_on(true, hover_icon_color(c.kind))));
    }
    EXPECT_EQ(hover_icon_color(PowerButtonKind::Shutdown), (Color{1.0, 0.4, 0.4, 1.0}));
    EXPECT_EQ(hover_icon_color(PowerButtonKind::Reboot), (Color{0.4, 0.8, 1.0, 1.0}));
    EXPECT_EQ(hover_icon_color(PowerButtonKind::Suspend), (Color{0.9, 0.8, 0.4, 1.0}));
}

TEST_F(PowerDrawing, CrescentLeavesTheOverlapEmpty) {
    render();
    const Rgb idle_icon = icon_on(false, {0.8, 0.8, 0.8, 0.9});
    const Rgb empty = over_black(background(false));
    // Suspend's icon centre; the pixels lying in both circles must keep the button fill.
    const int cx = 32, cy = 52;
    EXPECT_TRUE(near_color(canvas.at(cx - 7, cy), idle_icon));      // only in the disc
    EXPECT_TRUE(near_color(canvas.at(cx - 2, cy + 6), idle_icon));  // lower rim
    EXPECT_TRUE(near_color(canvas.at(cx + 3, cy - 2), empty));      // in both circles
    EXPECT_TRUE(near_color(canvas.at(cx + 1, cy - 4), empty));
}

TEST_F(PowerDrawing, RestartArrowsLeaveTheCentreAndTheirGapsOpen) {
    render();
    const Rgb idle_icon = icon_on(false, {0.8, 0.8, 0.8, 0.9});
    const Rgb empty = over_black(background(false));
    // Reboot's icon centre; the middle of the ring and the gaps between the arcs stay the button
    // fill.
    const int cx = 92, cy = 52;
    EXPECT_TRUE(near_color(canvas.at(cx, cy + 7), idle_icon));  // second arc at 90°
    EXPECT_TRUE(near_color(canvas.at(cx, cy - 8), idle_icon));  // first arc at -90°
    EXPECT_TRUE(near_color(canvas.at(cx, cy), empty));
    EXPECT_TRUE(near_color(canvas.at(cx + 3, cy - 2), empty));
}

TEST(Icons, RestartDrawsIntoTheGivenSquare) {
    Canvas canvas(60, 60);
    cairo_set_source_rgb(canvas.cr(), 1, 1, 1);
    draw_reboot(canvas.cr(), 6, 6, 48);  // u = 2: radius 16 around (30, 30)
    canvas.save_png("reboot_icon");
    const Rgb white{255, 255, 255};
    EXPECT_TRUE(near_color(canvas.at(29, 45), white));  // bottom of the ring
    EXPECT_TRUE(near_color(canvas.at(29, 14), white));  // top of the ring
    EXPECT_TRUE(near_color(canvas.at(30, 30), {0, 0, 0}));
    // Nothing outside the square.
    for (int i = 0; i < 60; ++i) {
        // Row 2 and column 2 lie outside the square, which starts at 6, so any stroke spilling out
        // of it would light them.
        EXPECT_TRUE(near_color(canvas.at(i, 2), {0, 0, 0}));
        EXPECT_TRUE(near_color(canvas.at(2, i), {0, 0, 0}));
    }
}

TEST_F(PowerDrawing, FailedBackgroundFillIsAnError) {
    BrokenContext broken;
    // The broken context makes the first fill fail, and render reports that by throwing.
    EXPECT_THROW(power.render(broken.cr()), Error);
}

class TooltipDrawing : public ::testing::Test {
  protected:
    Canvas canvas{200, 100};
    Theme theme;

    // Measures the label as the tooltip lays it out, in the theme's family at size 11, so the
    // box's size can be predicted.
    PixelSize text_size(PowerButtonKind kind) const {
        return pixel_size(
            make_layout(canvas.text(), tooltip_text(kind), theme.font_family, 11).get());
    }
};

TEST_F(TooltipDrawing, BoxCentredAboveTheAnchor) {
    render_tooltip(canvas.cr(), canvas.text(), theme, PowerButtonKind::Shutdown, 100, 90);
    canvas.save_png("tooltip");
    const PixelSize text = text_size(PowerButtonKind::Shutdown);
    // The box is 20 wider and 12 taller than the text, centred on x 100, and its bottom sits 8
    // above the anchor at 90.
    const int w = text.width + 20;
    const int h = text.height + 12;
    const double left = 100 - w / 2.0;
    const int top = 90 - 8 - h;
    const Rgb fill = over_black({0.1, 0.1, 0.1, 0.9});
    // The fill at both sides, clear of the text which starts 10 pixels in.
    EXPECT_TRUE(near_color(canvas.at(static_cast<int>(left) + 4, top + h / 2), fill));
    EXPECT_TRUE(near_color(canvas.at(static_cast<int>(left + w) - 5, top + h / 2), fill));
    // The bottom edge lies at y 82 (8 above the anchor); nothing below it.
    for (int y = 83; y < 100; ++y) EXPECT_TRUE(near_color(canvas.at(100, y), {0, 0, 0}));
    // The row two above the box stays clear as well.
    EXPECT_TRUE(near_color(canvas.at(100, top - 2), {0, 0, 0}));
    // Light text inside.
    int light = 0;
    for (int y = top; y < top + h; ++y) {
        for (int x = static_cast<int>(left); x < left + w; ++x) {
            // Counts pixels whose red is above 200, far brighter than the fill, as proof that text
            // was drawn.
            light += canvas.at(x, y).r > 200 ? 1 : 0;
        }
    }
    EXPECT_GT(light, 20);
}

TEST_F(TooltipDrawing, OutlineIsLighterThanTheFill) {
    render_tooltip(canvas.cr(), canvas.text(), theme, PowerButtonKind::Suspend, 100, 90);
    const PixelSize text = text_size(PowerButtonKind::Suspend);
    const int h = text.height + 12;
    const int top = 90 - 8 - h;
    // The 1-pixel outline on the top edge straddles rows top-1 and top: both lighter than
    // the plain fill, and the row inside is the fill.
    const Rgb fill = over_black({0.1, 0.1, 0.1, 0.9});
    // Only red is compared because the fill is grey.
    EXPECT_GT(canvas.at(100, top).r, fill.r + 5);
    EXPECT_GT(canvas.at(100, top - 1).r, 5);
    EXPECT_TRUE(near_color(canvas.at(100, top + 1), fill));
}

TEST_F(TooltipDrawing, FailedFillIsAnError) {
    BrokenContext broken;
    // A broken context makes the tooltip's fill fail, which must surface as Error.
    EXPECT_THROW(
        render_tooltip(broken.cr(), canvas.text(), theme, PowerButtonKind::Reboot, 100, 90), Error);
}

}  // namespace
}  // namespace kelpdm::greeter
