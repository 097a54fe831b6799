/*
 * Checks how SessionSelector finds boxes and rows, follows the pointer, takes clicks, toggles and
 * draws. The helpers build `count` sessions named desk0, desk1, … and place the selector around a
 * UI centre of (300, 200), so every test starts from the same box. The tests set the public fields
 * `open`, `hovered` and `selected` directly instead of sending events, then read the results of
 * `row_at`, `contains`, `update_hover` and `handle_dropdown_click`. The drawing tests render onto
 * a Canvas and compare sampled pixels with colours worked out from the Theme. A BrokenContext
 * checks that a failed cairo call ends the render with an Error.
 */
#include "widgets/session_selector.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <kelpdm/error.hpp>

#include "form_canvas.hpp"
#include "theme.hpp"

namespace kelpdm::greeter {
namespace {

// Uses the name for both of the first two fields and builds the command path from it, so a test
// can tell sessions apart by `name` alone.
SessionInfo session(std::string name) {
    return SessionInfo{name, name, std::nullopt, "/usr/bin/" + name, "x11"};
}

// Names run desk0 … desk{count-1} so tests can check which entry `selected_session()` returns; a
// count of 0 gives an empty list.
std::vector<SessionInfo> sessions(std::size_t count) {
    std::vector<SessionInfo> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(session("desk" + std::to_string(i)));
    return list;
}

// The default placement for a UI centre of (300, 200): box at (200, 380, 200, 40).
SessionSelector placed(std::size_t count) {
    SessionSelector selector(sessions(count));
    selector.place(300, 200);
    return selector;
}

// A fresh selector points at index 0, is closed and has no hovered row.
TEST(SessionSelector, StartsClosedWithTheFirstSession) {
    SessionSelector selector = placed(3);
    EXPECT_EQ(selector.selected, 0u);
    EXPECT_FALSE(selector.open);
    EXPECT_FALSE(selector.hovered);
    ASSERT_NE(selector.selected_session(), nullptr);
    EXPECT_EQ(selector.selected_session()->name, "desk0");
    EXPECT_EQ(selector.x, 200);
    EXPECT_EQ(selector.y, 380);
    EXPECT_EQ(selector.width, 200);
    EXPECT_EQ(selector.height, 40);
}

// The box spans x 200..400 and y 380..420, with both edges counted as inside, so 400 is in and
// 400.5 is out. While the list is closed, `contains` must agree with `box_contains`.
TEST(SessionSelector, BoxHitAreaIsInclusive) {
    const SessionSelector selector = placed(3);
    struct Case {
        double px, py;
        bool inside;
    } cases[] = {
        {200, 380, true},    {400, 420, true},    {300, 400, true},    {199.5, 400, false},
        {400.5, 400, false}, {300, 379.5, false}, {300, 420.5, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selector.box_contains(c.px, c.py), c.inside) << c.px << ", " << c.py;
        EXPECT_EQ(selector.contains(c.px, c.py), c.inside) << c.px << ", " << c.py;
    }
}

// The list sits above the box with 40 px rows and a 4 px gap: 380 − 4 − 3·40 = 256. The rows are
// then 256..296, 296..336 and 336..376.
TEST(SessionSelector, ThreeSessionsOpenUpwardsAboveTheBox) {
    SessionSelector selector = placed(3);
    EXPECT_EQ(selector.list_top(), 380 - 124);
    selector.open = true;
    struct Case {
        double py;
        std::optional<std::size_t> row;
    } cases[] = {
        {380 - 124, 0},
        {380 - 100, 0},
        {380 - 84.5, 0},
        {380 - 84, 1},
        {380 - 5, 2},
        {380 - 4, std::nullopt},  // the bottom edge belongs to no row
        {380 - 124.5, std::nullopt},
        {380 - 2, std::nullopt},  // the gap above the box
    };
    // Rows are half-open on y: 295.5 belongs to row 0, while 296 already starts row 1. 376, the
    // list's bottom edge, belongs to no row.
    for (const Case& c : cases) EXPECT_EQ(selector.row_at(300, c.py), c.row) << c.py;
    // `contains` still counts the list's bottom edge (376) even though `row_at` gives no row
    // there. The 4 px gap above the box, at 378, is in neither.
    EXPECT_TRUE(selector.contains(300, 380 - 4));
    EXPECT_FALSE(selector.contains(300, 380 - 2));
    // A missed row is an empty optional, which EXPECT_FALSE reads as false. As for the box, x =
    // 400 is inside the rows and 199.5 is not.
    EXPECT_FALSE(selector.row_at(199.5, 300));
    EXPECT_EQ(selector.row_at(400, 300), 1u);
}

// (300, 300) would be row 1 of an open list; while closed it is neither hit nor clickable, and the
// selection stays at 0.
TEST(SessionSelector, ClosedListIsNotThere) {
    SessionSelector selector = placed(3);
    EXPECT_FALSE(selector.list_contains(300, 300));
    EXPECT_FALSE(selector.contains(300, 300));
    EXPECT_FALSE(selector.handle_dropdown_click(300, 300));
    EXPECT_EQ(selector.selected, 0u);
}

TEST(SessionSelector, ClickOnARowSelectsItAndCloses) {
    SessionSelector selector = placed(3);
    selector.open = true;
    selector.hovered = 2;
    // y = 375 is the last pixel of row 2, so the click selects it. The click then closes the list
    // and drops the hover.
    EXPECT_TRUE(selector.handle_dropdown_click(300, 380 - 5));
    EXPECT_EQ(selector.selected, 2u);
    EXPECT_FALSE(selector.open);
    EXPECT_FALSE(selector.hovered);
    EXPECT_EQ(selector.selected_session()->name, "desk2");
}

// Points tried: the list's bottom edge, the gap, inside the box (400) and above the list (250).
// None is a row, so the click reports false and the open state, hover and selection all stay as
// they were.
TEST(SessionSelector, ClickOutsideTheRowsChangesNothing) {
    for (double py : {380.0 - 4, 380.0 - 2, 400.0, 380.0 - 130}) {
        SessionSelector selector = placed(3);
        selector.open = true;
        selector.hovered = 1;
        EXPECT_FALSE(selector.handle_dropdown_click(300, py)) << py;
        EXPECT_TRUE(selector.open);
        EXPECT_EQ(selector.hovered, 1u);
        EXPECT_EQ(selector.selected, 0u);
    }
}

// The cases run in order on one selector, so a miss after a hit (376 after 375) must clear the
// hover, not keep the old row.
TEST(SessionSelector, HoverFollowsThePointerOverTheOpenList) {
    SessionSelector selector = placed(3);
    selector.update_hover(300, 300);
    EXPECT_FALSE(selector.hovered) << "closed";
    selector.open = true;
    struct Case {
        double px, py;
        std::optional<std::size_t> row;
    } cases[] = {
        {300, 300, 1},
        {300, 256, 0},
        {300, 375, 2},
        {300, 376, std::nullopt},
        {300, 400, std::nullopt},
        {199, 300, std::nullopt},
        {400, 300, 1},
    };
    for (const Case& c : cases) {
        selector.update_hover(c.px, c.py);
        EXPECT_EQ(selector.hovered, c.row) << c.px << ", " << c.py;
    }
}

// Closing by either `toggle` or `close` must clear `hovered`, so a reopened list starts with no
// highlight.
TEST(SessionSelector, ToggleAndCloseForgetTheHoveredRow) {
    SessionSelector selector = placed(2);
    selector.toggle();
    EXPECT_TRUE(selector.open);
    selector.hovered = 1;
    selector.toggle();
    EXPECT_FALSE(selector.open);
    EXPECT_FALSE(selector.hovered);
    selector.open = true;
    selector.hovered = 0;
    selector.close();
    EXPECT_FALSE(selector.open);
    EXPECT_FALSE(selector.hovered);
}

// With no rows, list_top is 380 − 4 = 376 and the list has no height. No point can be a row, and
// `selected` stays 0 even though no session 0 exists.
TEST(SessionSelector, WithoutSessionsNothingCanBeSelected) {
    SessionSelector selector = placed(0);
    EXPECT_EQ(selector.selected_session(), nullptr);
    EXPECT_EQ(selector.list_top(), 376);
    selector.open = true;
    for (double py : {376.0, 370.0, 300.0}) {
        EXPECT_FALSE(selector.handle_dropdown_click(300, py)) << py;
        EXPECT_FALSE(selector.row_at(300, py)) << py;
    }
    EXPECT_EQ(selector.selected, 0u);
}

// Highlights are inset 2 px at both sides (x 202, width 196). The first of several rows moves down
// 2 and loses 2 px, e.g. 2 rows: top 296 → 298, height 38. The last row keeps its top and ends 2
// px early. A middle row fills the full 40 px with square corners.
TEST(SessionSelector, RowHighlightsFollowTheListCorners) {
    struct Case {
        std::size_t count, row;
        RowHighlight expected;
    } cases[] = {
        // One row: rounded, inset at the top only.
        {1, 0, {{202, 380 - 44 + 2, 196, 38}, 6}}, {2, 0, {{202, 380 - 84 + 2, 196, 38}, 6}},
        {2, 1, {{202, 380 - 44, 196, 38}, 6}},     {3, 1, {{202, 380 - 84, 196, 40}, 0}},
        {3, 2, {{202, 380 - 44, 196, 38}, 6}},
    };
    for (const Case& c : cases) {
        const RowHighlight shape = placed(c.count).row_highlight(c.row);
        const std::string where = std::to_string(c.count) + " rows, row " + std::to_string(c.row);
        EXPECT_EQ(shape.rect.x, c.expected.rect.x) << where;
        EXPECT_EQ(shape.rect.y, c.expected.rect.y) << where;
        EXPECT_EQ(shape.rect.width, c.expected.rect.width) << where;
        EXPECT_EQ(shape.rect.height, c.expected.rect.height) << where;
        EXPECT_EQ(shape.radius, c.expected.radius) << where;
    }
}

using testing::blend;
using testing::brightest;
using testing::BrokenContext;
using testing::Canvas;
using testing::near_color;
using testing::over_black;
using testing::Rgb;

// Copies a theme colour with only its alpha replaced, to match how the render sets that colour's
// strength.
Color with_alpha(const Color& c, double alpha) {
    return {c.r, c.g, c.b, alpha};
}

// The colour of canvas pixels nothing was drawn on, as the checks expect it.
const Rgb black{0, 0, 0};

TEST(SessionSelectorDrawing, ClosedBoxShowsTheSelectedSession) {
    Canvas canvas(600, 600);
    const Theme theme;
    SessionSelector selector = placed(3);
    selector.render(canvas.cr(), canvas.text(), theme);
    canvas.save_png("session_selector_closed");

    // The box fill, right of the text and left of the chevron.
    EXPECT_TRUE(
        near_color(canvas.at(340, 385), over_black(with_alpha(theme.input_background, 0.9))));
    // The box text is drawn opaque in the primary text colour.
    EXPECT_GE(brightest(canvas, 212, 390, 60, 20), 250);
    // The chevron's point, at (380, 402) in the secondary text colour.
    EXPECT_GT(canvas.at(379, 401).r, 150);
    // Nothing above the box while closed.
    EXPECT_TRUE(near_color(canvas.at(300, 300), black));
}

// The expected list colour is the panel colour darkened to 80% at alpha 0.95, blended onto opaque
// black.
TEST(SessionSelectorDrawing, OpenListShowsHoverCheckMarkAndRowTexts) {
    Canvas canvas(600, 600);
    const Theme theme;
    SessionSelector selector = placed(3);
    selector.open = true;
    selector.selected = 2;
    selector.hovered = 1;
    selector.render(canvas.cr(), canvas.text(), theme);
    canvas.save_png("session_selector_open");

    const Color& panel = theme.panel_background;
    const Color list =
        blend({panel.r * 0.8, panel.g * 0.8, panel.b * 0.8, 0.95}, Color{0, 0, 0, 1});
    // Row 0 (256..296) is plain list, row 1 (296..336) is hovered: accent at half strength.
    EXPECT_TRUE(near_color(canvas.at(390, 276), over_black(list)));
    EXPECT_TRUE(
        near_color(canvas.at(390, 316), over_black(blend(with_alpha(theme.accent, 0.5), list))));
    // The check mark of the selected row 2 (top 336): its long stroke passes (222.5, 355.5).
    EXPECT_TRUE(near_color(canvas.at(222, 355), {102, 204, 102}, 3));
    // No check mark on the other rows.
    EXPECT_TRUE(near_color(canvas.at(222, 275), over_black(list)));
    // The selected row's text is opaque, the others' at 0.9.
    EXPECT_GE(brightest(canvas, 236, 348, 60, 18), 250);
    // The other rows' text is drawn at alpha 0.9 (about 0.9·255 ≈ 230), so its brightest pixel
    // must fall between the two bounds, below the selected row's 250.
    const int other = brightest(canvas, 236, 268, 60, 18);
    EXPECT_GT(other, 200);
    EXPECT_LT(other, 240);
}

// With no sessions, the points where the list would be (300, 360 and 372, all above 376) stay
// black, while the box still shows its placeholder text.
TEST(SessionSelectorDrawing, WithoutSessionsTheOpenListDrawsNothing) {
    Canvas canvas(600, 600);
    const Theme theme;
    SessionSelector selector = placed(0);
    selector.open = true;
    selector.render(canvas.cr(), canvas.text(), theme);
    canvas.save_png("session_selector_empty");
    for (int py : {300, 360, 372}) EXPECT_TRUE(near_color(canvas.at(300, py), black)) << py;
    EXPECT_GE(brightest(canvas, 212, 390, 80, 20), 250);  // "No sessions"
}

// The broken context makes the first fill fail, and `render` must turn that into an Error instead
// of returning normally.
TEST(SessionSelectorDrawing, FailedFillEndsTheDrawingWithAnError) {
    Canvas canvas(600, 600);
    BrokenContext broken;
    EXPECT_THROW(placed(1).render(broken.cr(), canvas.text(), Theme()), Error);
}

}  // namespace
}  // namespace kelpdm::greeter
