/*
 * Checks `LoginForm`: editing with selections in the focused field, message handling, the busy
 * state, hit testing, mapping a click to a cursor, and rendering. Cursors and anchors count UTF-8
 * characters, not bytes; a selection runs between anchor and cursor, and an equal pair selects
 * nothing. The editing cases run once for each field through `form_with`. The drawing tests render
 * onto a 600x520 `Canvas`, once per theme, and sample pixel colours against the theme.
 */
#include "widgets/login_form.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kelpdm/error.hpp>

#include "form_canvas.hpp"
#include "theme.hpp"

namespace kelpdm::greeter {

// Names the theme of a parameterised test by its font instead of dumping its bytes.
void PrintTo(const Theme& theme, std::ostream* out) {
    *out << "theme in " << theme.font_family;
}

namespace {

using testing::blend;
using testing::BrokenContext;
using testing::Canvas;
using testing::near_color;
using testing::opaque;
using testing::over_black;
using testing::Rgb;

// A form whose focused field holds `text` with the cursor and anchor given.
LoginForm form_with(LoginField focus, std::string text, std::size_t cursor,
                    std::optional<std::size_t> anchor = std::nullopt) {
    LoginForm form;
    form.focus = focus;
    if (focus == LoginField::Username) {
        form.username = std::move(text);
        form.username_cursor = cursor;
        form.username_anchor = anchor;
    } else {
        form.password = Secret(std::string_view(text));
        form.password_cursor = cursor;
        form.password_anchor = anchor;
    }
    return form;
}

// One editing scenario: the starting text, cursor and anchor of the focused field, the edit to
// apply, and the expected text, cursor and anchor afterwards.
struct EditCase {
    const char* name;
    std::string text;
    std::size_t cursor;
    std::optional<std::size_t> anchor;
    std::function<void(LoginForm&)> edit;
    std::string expected_text;
    std::size_t expected_cursor;
    std::optional<std::size_t> expected_anchor;
};

void PrintTo(const EditCase& c, std::ostream* out) {
    *out << c.name;
}

// Wraps one typed character as an edit.
const auto key = [](char32_t c) { return [c](LoginForm& f) { f.handle_key(c); }; };
const auto keys = [](std::u32string text) {
    return [text](LoginForm& f) {
        for (char32_t c : text) f.handle_key(c);
    };
};

// Examples: `TypingReplacesSelection` removes characters 1 to 4 of `hello`, leaving `ho`, then
// inserts `X` at 1 for `hXo` with the cursor at 2. Surrogates and values above `0x10FFFF` are
// dropped. `RightStopsAtCharacterCount` caps the cursor at 2 for four bytes of text.
const std::vector<EditCase> kEditCases = {
    {"TypeIntoEmpty", "", 0, {}, key(U'a'), "a", 1, {}},
    {"TypeInTheMiddle", "ac", 1, {}, key(U'b'), "abc", 2, {}},
    {"TypeTwoByteBeforeTwoByte", "a\u00e9", 1, {}, key(U'\u00fc'), "a\u00fc\u00e9", 2, {}},
    {"TypeFourByte", "ab", 2, {}, key(U'\U0001F600'), "ab\U0001F600", 3, {}},
    {"SurrogateIsIgnored", "ab", 1, {}, key(char32_t{0xD800}), "ab", 1, {}},
    {"BeyondUnicodeIsIgnored", "ab", 1, {}, key(char32_t{0x110000}), "ab", 1, {}},
    {"TypingReplacesSelection", "hello", 1, 4, key(U'X'), "hXo", 2, {}},
    {"ShiftLeftTwiceThenType",
     "abc",
     3,
     {},
     [](LoginForm& f) {
         // The first Shift move anchors at 3, and the cursor ends at 1. Typing then replaces `bc`.
         f.handle_left(true);
         f.handle_left(true);
         f.handle_key(U'x');
     },
     "ax",
     2,
     {}},
    {"ShiftLeftThenShiftRightSelectsNothing",
     "abc",
     3,
     {},
     [](LoginForm& f) {
         // Anchor and cursor both end at 3, an empty selection, so both keys insert and the anchor
         // is cleared.
         f.handle_left(true);
         f.handle_right(true);
         f.handle_key(U'x');
         f.handle_key(U'y');
     },
     "abcxy",
     5,
     {}},
    {"BackspaceAtStart", "abc", 0, {}, [](LoginForm& f) { f.handle_backspace(); }, "abc", 0, {}},
    {"BackspaceMultibyte",
     "a\u00e9b",
     2,
     {},
     [](LoginForm& f) { f.handle_backspace(); },
     "ab",
     1,
     {}},
    {"BackspaceDeletesSelectionOnly",
     "hello",
     4,
     1,
     [](LoginForm& f) { f.handle_backspace(); },
     "ho",
     1,
     {}},
    {"BackspaceWithEmptySelectionDeletesOneCharacter",
     "abc",
     2,
     2,
     [](LoginForm& f) { f.handle_backspace(); },
     "ac",
     1,
     {}},
    {"DeleteAtEnd", "abc", 3, {}, [](LoginForm& f) { f.handle_delete(); }, "abc", 3, {}},
    {"DeleteMultibyte", "a\u20acb", 1, {}, [](LoginForm& f) { f.handle_delete(); }, "ab", 1, {}},
    {"DeleteSelectionBackwards",
     "hello",
     1,
     4,
     [](LoginForm& f) { f.handle_delete(); },
     "ho",
     1,
     {}},
    {"SelectAllAndBackspace",
     "h\u00e9llo",
     2,
     {},
     [](LoginForm& f) {
         f.handle_home(false);
         f.handle_end(true);
         f.handle_backspace();
     },
     "",
     0,
     {}},
    {"LeftStopsAtZero", "ab", 0, {}, [](LoginForm& f) { f.handle_left(false); }, "ab", 0, {}},
    {"RightStopsAtCharacterCount",
     "\u00e9\u00e9",
     2,
     {},
     [](LoginForm& f) { f.handle_right(false); },
     "\u00e9\u00e9",
     2,
     {}},
    {"RightCountsCharacters",
     "\u00e9\u00e9",
     0,
     {},
     [](LoginForm& f) {
         f.handle_right(false);
         f.handle_right(false);
         f.handle_right(false);
     },
     "\u00e9\u00e9",
     2,
     {}},
    {"MoveWithoutShiftClearsAnchor",
     "abc",
     1,
     3,
     [](LoginForm& f) { f.handle_right(false); },
     "abc",
     2,
     {}},
    {"ShiftKeepsAnExistingAnchor", "abcd", 2, 0, [](LoginForm& f) { f.handle_end(true); }, "abcd",
     4, 0},
    {"ShiftHomeAnchorsAtOldCursor",
     "abcd",
     3,
     {},
     [](LoginForm& f) { f.handle_home(true); },
     "abcd",
     0,
     3},
    {"ShiftAtTheEdgeStillAnchors",
     "ab",
     2,
     {},
     [](LoginForm& f) { f.handle_right(true); },
     "ab",
     2,
     2},
};

class Editing : public ::testing::TestWithParam<EditCase> {};

TEST_P(Editing, UsernameField) {
    const EditCase& c = GetParam();
    LoginForm form = form_with(LoginField::Username, c.text, c.cursor, c.anchor);
    c.edit(form);
    EXPECT_EQ(form.username, c.expected_text);
    EXPECT_EQ(form.username_cursor, c.expected_cursor);
    EXPECT_EQ(form.username_anchor, c.expected_anchor);
    EXPECT_TRUE(form.password.empty());
}

TEST_P(Editing, PasswordField) {
    const EditCase& c = GetParam();
    LoginForm form = form_with(LoginField::Password, c.text, c.cursor, c.anchor);
    c.edit(form);
    EXPECT_EQ(form.password.view(), c.expected_text);
    EXPECT_EQ(form.password_cursor, c.expected_cursor);
    EXPECT_EQ(form.password_anchor, c.expected_anchor);
    EXPECT_EQ(form.username, "");
}

// Each case is named after its `name` field.
INSTANTIATE_TEST_SUITE_P(LoginForm, Editing, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoginFormSelection, DeleteSelectionResults) {
    // Without an anchor there is nothing to delete, so the result is false.
    LoginForm none = form_with(LoginField::Username, "abc", 1);
    EXPECT_FALSE(none.delete_selection());
    EXPECT_EQ(none.username, "abc");

    // An empty selection also returns false, but it clears the anchor.
    LoginForm empty = form_with(LoginField::Username, "abc", 1, 1);
    EXPECT_FALSE(empty.delete_selection());
    EXPECT_EQ(empty.username_anchor, std::nullopt);
    EXPECT_EQ(empty.username, "abc");

    // Characters 1 to 3 are the two `é`s, four bytes. The cursor moves to the lower end, 1.
    LoginForm some = form_with(LoginField::Username, "a\u00e9\u00e9b", 3, 1);
    EXPECT_TRUE(some.delete_selection());
    EXPECT_EQ(some.username, "ab");
    EXPECT_EQ(some.username_cursor, 1u);
    EXPECT_EQ(some.username_anchor, std::nullopt);
}

TEST(LoginFormSelection, OnlyTheFocusedFieldIsEdited) {
    // The password's selection, 0 to 2, is removed by the backspace before `z` is typed. The
    // username's own selection must survive.
    LoginForm form = form_with(LoginField::Password, "pw", 2, 0);
    form.username = "user";
    form.username_cursor = 4;
    form.username_anchor = 1;
    form.handle_backspace();
    form.handle_key(U'z');
    EXPECT_EQ(form.password.view(), "z");
    EXPECT_EQ(form.username, "user");
    EXPECT_EQ(form.username_cursor, 4u);
    EXPECT_EQ(form.username_anchor, 1u);
}

// Each edit clears the error and the info message even when there was nothing to remove.
TEST(LoginFormMessages, EditsClearMessagesEvenWhenNothingChanges) {
    const std::vector<std::function<void(LoginForm&)>> edits = {
        [](LoginForm& f) { f.handle_backspace(); },  // cursor 0: nothing to remove
        [](LoginForm& f) { f.handle_delete(); },     // empty text: nothing to remove
        [](LoginForm& f) { f.handle_key(U'k'); },
    };
    for (const auto& edit : edits) {
        LoginForm form;
        form.set_error("Authentication failed");
        edit(form);
        EXPECT_EQ(form.error, std::nullopt);
        form.set_info("Starting session...");
        edit(form);
        EXPECT_EQ(form.info, std::nullopt);
    }
}

// Cursor moves, with or without Shift, never touch messages.
TEST(LoginFormMessages, MovesKeepMessages) {
    LoginForm form = form_with(LoginField::Username, "abc", 1);
    form.set_error("Authentication failed");
    form.handle_left(false);
    form.handle_right(true);
    form.handle_home(false);
    form.handle_end(true);
    EXPECT_EQ(form.error, "Authentication failed");
}

// Only one message is held at a time: setting either one clears the other.
TEST(LoginFormMessages, AtMostOneMessage) {
    LoginForm form;
    form.set_error("bad");
    form.set_info("note");
    EXPECT_EQ(form.error, std::nullopt);
    EXPECT_EQ(form.info, "note");
    form.set_error("worse");
    EXPECT_EQ(form.info, std::nullopt);
    EXPECT_EQ(form.error, "worse");
    form.clear_messages();
    EXPECT_EQ(form.error, std::nullopt);
    EXPECT_EQ(form.info, std::nullopt);
}

// While busy, typing, backspace and delete change neither the text nor the message. A plain Home
// after a Shift move still clears the anchor.
TEST(LoginFormBusy, TypingDoesNothingButMovesStillWork) {
    LoginForm form = form_with(LoginField::Password, "secret", 6);
    form.set_info("Authenticating...");
    form.busy = true;
    form.handle_key(U'x');
    form.handle_backspace();
    form.handle_delete();
    EXPECT_EQ(form.password.view(), "secret");
    EXPECT_EQ(form.password_cursor, 6u);
    EXPECT_EQ(form.info, "Authenticating...");

    form.handle_left(true);
    form.handle_home(false);
    EXPECT_EQ(form.password_cursor, 0u);
    EXPECT_EQ(form.password_anchor, std::nullopt);
    form.handle_end(true);
    EXPECT_EQ(form.password_cursor, 6u);
    EXPECT_EQ(form.password_anchor, 0u);
    EXPECT_EQ(form.info, "Authenticating...");
}

// `ü` is one character, so the cursor lands at 6. Focus and the error are kept.
TEST(LoginFormText, SetUsernameClearsSelectionAndPutsCursorAtEnd) {
    LoginForm form = form_with(LoginField::Username, "olduser", 5, 2);
    form.focus = LoginField::Password;
    form.set_error("kept");
    form.set_username("j\u00fcrgen");
    EXPECT_EQ(form.username, "j\u00fcrgen");
    EXPECT_EQ(form.username_cursor, 6u);
    EXPECT_EQ(form.username_anchor, std::nullopt);
    EXPECT_EQ(form.focus, LoginField::Password);
    EXPECT_EQ(form.error, "kept");
}

TEST(LoginFormText, ClearPasswordResetsCursorAndSelection) {
    LoginForm form = form_with(LoginField::Password, "hunter2", 3, 7);
    form.clear_password();
    EXPECT_TRUE(form.password.empty());
    EXPECT_EQ(form.password_cursor, 0u);
    EXPECT_EQ(form.password_anchor, std::nullopt);
}

// `ß` is two bytes but one character, so it gives one bullet and the cursor stays between 0 and 1.
TEST(LoginFormText, NonAsciiPasswordHasOneBulletAndTwoCursorPositions) {
    LoginForm form = form_with(LoginField::Password, "\u00df", 0);
    EXPECT_EQ(form.password_mask(), "\u2022");
    form.handle_right(false);
    form.handle_right(false);
    EXPECT_EQ(form.password_cursor, 1u);
    form.handle_left(false);
    form.handle_left(false);
    EXPECT_EQ(form.password_cursor, 0u);
}

TEST(LoginFormText, Utf8Helpers) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("a\u00e9\u20ac\U0001F600"), 4u);
    // `utf8_prefix` takes a count of characters and clamps counts past the end.
    EXPECT_EQ(utf8_prefix("a\u00e9\u20ac", 2), "a\u00e9");
    EXPECT_EQ(utf8_prefix("a\u00e9", 9), "a\u00e9");
    EXPECT_EQ(utf8_prefix("a\u00e9", 0), "");
}

// The panel of the event loop's layout around a UI centre of (300, 260).
LoginForm placed_form() {
    LoginForm form;
    form.x = 100;
    form.y = 100;
    return form;
}

struct HitCase {
    double px, py;
    std::optional<LoginField> field;
    bool button;
};

// Both edges of every box count as inside. y 255 falls in the gap between the fields.
TEST(LoginFormHits, InclusiveEdgesAndGaps) {
    const LoginForm form = placed_form();
    // Fields span x 130..470; user name y 200..240, password 270..310; button 240..360 x
    // 375..411.
    const HitCase cases[] = {
        {130, 200, LoginField::Username, false}, {470, 240, LoginField::Username, false},
        {129.99, 220, std::nullopt, false},      {470.01, 220, std::nullopt, false},
        {300, 199.99, std::nullopt, false},      {300, 240.01, std::nullopt, false},
        {300, 255, std::nullopt, false},         {130, 270, LoginField::Password, false},
        {470, 310, LoginField::Password, false}, {300, 310.01, std::nullopt, false},
        {240, 375, std::nullopt, true},          {360, 411, std::nullopt, true},
        {239.99, 390, std::nullopt, false},      {360.01, 390, std::nullopt, false},
        {300, 374.99, std::nullopt, false},      {300, 411.01, std::nullopt, false},
    };
    for (const HitCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.px << ", " << c.py << ")");
        EXPECT_EQ(form.field_at(c.px, c.py), c.field);
        EXPECT_EQ(form.in_login_button(c.px, c.py), c.button);
    }
}

class TextFixture : public ::testing::Test {
  protected:
    // Text is only measured here, so a tiny surface is enough.
    Canvas canvas{8, 8};
    Theme theme;

    int width_of(std::string_view text) const {
        return text_width(canvas.text(), text, theme.font_family, theme.font_size_normal);
    }
    std::size_t pos(std::string_view text, double rel_x) const {
        return LoginForm::calculate_cursor_pos(text, canvas.text(), theme.font_family,
                                               theme.font_size_normal, rel_x);
    }
};

// A click goes to the nearest character boundary: the left half of `W` gives 0, and just past its
// middle gives 1. Clicks before the start or past the end clamp to 0 and 3.
TEST_F(TextFixture, CursorPositionFromClick) {
    const int w1 = width_of("W");
    const int w2 = width_of("Wi");
    const int w3 = width_of("Wim");
    ASSERT_GT(w1, 4);
    ASSERT_GT(w2, w1);
    ASSERT_GT(w3, w2);
    EXPECT_EQ(pos("Wim", -3), 0u);
    EXPECT_EQ(pos("Wim", 0), 0u);
    EXPECT_EQ(pos("", 50), 0u);
    EXPECT_EQ(pos("Wim", 1), 0u);               // left half of "W"
    EXPECT_EQ(pos("Wim", w1 / 2.0 + 0.5), 1u);  // right half of "W"
    EXPECT_EQ(pos("Wim", (w1 + w2) / 2.0 + 0.1), 2u);
    EXPECT_EQ(pos("Wim", (w2 + w3) / 2.0 - 0.1), 2u);
    EXPECT_EQ(pos("Wim", w3), 3u);
    EXPECT_EQ(pos("Wim", w3 + 100), 3u);
}

// The bullet is several bytes, yet three bullets give positions up to 3, not up to the byte count.
TEST_F(TextFixture, CursorPositionCountsCharacters) {
    const std::string mask = "\u2022\u2022\u2022";
    const int w1 = width_of("\u2022");
    EXPECT_EQ(pos(mask, 1000), 3u);
    EXPECT_EQ(pos(mask, w1 + 0.5), 1u);
    EXPECT_EQ(pos("\u00e9\u00e9", 1000), 2u);
}

TEST_F(TextFixture, ClickFocusesFieldAndKeepsAnchor) {
    LoginForm form = placed_form();
    form.username = "abcdef";
    form.username_cursor = 6;
    form.username_anchor = 6;
    form.focus = LoginField::Password;
    form.busy = true;  // clicks still work while a login runs
    // Text starts 12 pixels inside a field's left edge at 130.
    const double text_left = 142;
    ASSERT_TRUE(form.handle_input_click(text_left + width_of("ab"), 220, canvas.text(),
                                        theme.font_family, theme.font_size_normal));
    EXPECT_EQ(form.focus, LoginField::Username);
    EXPECT_EQ(form.username_cursor, 2u);
    EXPECT_EQ(form.username_anchor, 6u);

    ASSERT_TRUE(form.handle_input_click(131, 220, canvas.text(), theme.font_family,
                                        theme.font_size_normal));
    EXPECT_EQ(form.username_cursor, 0u);  // left of the text's start
    ASSERT_TRUE(form.handle_input_click(470, 240, canvas.text(), theme.font_family,
                                        theme.font_size_normal));
    EXPECT_EQ(form.username_cursor, 6u);  // right of the text's end
}

TEST_F(TextFixture, ClickOnPasswordMeasuresTheMask) {
    LoginForm form = placed_form();
    form.password = Secret(std::string_view("\u00e4\u00e4\u00e4\u00e4"));
    // The click is measured against the mask, not the UTF-8 text. Two bullets give cursor 2,
    // although the text holds eight bytes.
    ASSERT_TRUE(form.handle_input_click(142 + width_of("\u2022\u2022"), 290, canvas.text(),
                                        theme.font_family, theme.font_size_normal));
    EXPECT_EQ(form.focus, LoginField::Password);
    EXPECT_EQ(form.password_cursor, 2u);
}

TEST_F(TextFixture, ClickOutsideChangesNothing) {
    LoginForm form = placed_form();
    form.username = "abc";
    form.username_cursor = 1;
    // The gap between the fields is not a field, so the click returns false and leaves focus and
    // cursor as they were.
    EXPECT_FALSE(form.handle_input_click(300, 255, canvas.text(), theme.font_family,
                                         theme.font_size_normal));
    EXPECT_EQ(form.focus, LoginField::Username);
    EXPECT_EQ(form.username_cursor, 1u);
}

// Drawing, sampled on a 600x520 canvas with the panel at (100, 100, 400, 320), once with the
// built-in theme and once with one whose every slot, size and font differ, so that nothing
// drawn can be a constant that merely equals a default.
class Drawing : public ::testing::TestWithParam<Theme> {
  protected:
    Canvas canvas{600, 520};
    Theme theme = GetParam();
    LoginForm form = placed_form();

    void render() { form.render(canvas.cr(), canvas.text(), theme); }
    std::string png_name(const std::string& base) const {
        // The built-in theme writes the plain name, and any other theme adds a suffix, so the two
        // runs do not overwrite each other's image.
        return theme == Theme{} ? base : base + "_unusual";
    }
    Rgb at(int x, int y) const { return canvas.at(x, y); }
    Rgb panel_colour() const { return over_black(theme.panel_background); }
    // A theme colour blended over the panel, then over the black canvas.
    Rgb on_panel(const Color& c) const { return over_black(blend(c, theme.panel_background)); }
    int width_of(std::string_view text) const {
        return text_width(canvas.text(), text, theme.font_family, theme.font_size_normal);
    }

    // Pixels of the canvas region whose colour is near `c`.
    int count_near(int x0, int y0, int x1, int y1, const Rgb& c, int tolerance = 8) const {
        int count = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) count += near_color(at(x, y), c, tolerance) ? 1 : 0;
        }
        return count;
    }
};

TEST_P(Drawing, PanelWithRoundedCorners) {
    render();
    canvas.save_png(png_name("login_form"));
    EXPECT_TRUE(near_color(at(110, 400), panel_colour()));
    EXPECT_TRUE(near_color(at(498, 150), panel_colour()));
    EXPECT_TRUE(near_color(at(116, 100), panel_colour()));  // top edge past the corner arc
    EXPECT_TRUE(near_color(at(101, 101), {0, 0, 0}));       // cut off by the radius of 16
    EXPECT_TRUE(near_color(at(498, 418), {0, 0, 0}));
    EXPECT_TRUE(near_color(at(99, 250), {0, 0, 0}));
}

TEST_P(Drawing, TitleIsOpaqueAndCentred) {
    render();
    const Rgb white = on_panel(opaque(theme.text_primary));
    // Text colours are compared after `opaque`, so a theme alpha does not change the text.
    const int title_pixels = count_near(100, 130, 500, 170, white, 4);
    EXPECT_GT(title_pixels, 50);
    // Centred: the white columns reach as far left of 300 as right of it.
    int left = 600, right = 0;
    for (int y = 130; y < 170; ++y) {
        for (int x = 100; x < 500; ++x) {
            if (near_color(at(x, y), white, 4)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    // `right` is the last lit column, so `right + 1` is the far edge. The two spans around 300
    // must match within 3 pixels.
    EXPECT_NEAR(300 - left, right + 1 - 300, 3);
}

TEST_P(Drawing, FocusedAndUnfocusedBoxes) {
    render();
    // User name has the focus: its box carries the focused colour inside a 2-pixel border.
    EXPECT_TRUE(near_color(at(450, 230), over_black(theme.input_background_focused)));
    // The sampled border pixels lie on the box's outer rows and columns, inside the 2-pixel
    // border.
    EXPECT_TRUE(near_color(at(300, 200), over_black(theme.input_border_focused)));
    EXPECT_TRUE(near_color(at(130, 220), over_black(theme.input_border_focused)));
    EXPECT_TRUE(near_color(at(469, 220), over_black(theme.input_border_focused)));
    EXPECT_TRUE(near_color(at(450, 290), over_black(theme.input_background)));
    EXPECT_TRUE(near_color(at(300, 270), over_black(theme.input_background)));  // no border
    // Column 128 is outside the box, so it shows the panel.
    EXPECT_TRUE(near_color(at(128, 220), panel_colour()));
}

TEST_P(Drawing, LabelsInSecondaryColour) {
    render();
    const Rgb label = on_panel(theme.text_secondary);
    EXPECT_GT(count_near(130, 182, 200, 200, label, 6), 10);  // "Username" above y 200
    EXPECT_GT(count_near(130, 252, 200, 270, label, 6), 10);  // "Password" above y 270
}

TEST_P(Drawing, EmptyFocusedFieldShowsCursorAtTextStart) {
    render();
    const Rgb cursor = over_black(opaque(theme.text_primary));
    // With the field empty, the caret occupies columns 142 and 143 from about y 209 down.
    EXPECT_TRUE(near_color(at(142, 210), cursor));
    EXPECT_TRUE(near_color(at(143, 229), cursor));
    EXPECT_TRUE(near_color(at(144, 210), over_black(theme.input_background_focused)));
    EXPECT_TRUE(near_color(at(142, 207), over_black(theme.input_background_focused)));
    // Nothing else inside the box is drawn.
    EXPECT_EQ(count_near(146, 203, 466, 237, over_black(theme.input_background_focused), 1),
              320 * 34);
}

TEST_P(Drawing, CursorFollowsBlinkAndFocus) {
    form.cursor_visible = false;
    render();
    EXPECT_TRUE(near_color(at(142, 210), over_black(theme.input_background_focused)));

    Canvas other(600, 520);
    form.cursor_visible = true;
    form.focus = LoginField::Password;
    form.render(other.cr(), other.text(), theme);
    // Only the focused field gets the caret, so moving focus takes it from the username row to the
    // password row.
    EXPECT_TRUE(near_color(other.at(142, 210), over_black(theme.input_background)));
    EXPECT_TRUE(near_color(other.at(142, 280), over_black(opaque(theme.text_primary))));
}

TEST_P(Drawing, CursorStandsAfterTheTextBeforeIt) {
    form.set_username("abc");
    form.username_cursor = 2;
    render();
    // The caret's x is the text start plus the width of the text before the cursor.
    const int cx = 142 + width_of("ab");
    EXPECT_TRUE(near_color(at(cx, 209), over_black(opaque(theme.text_primary))));
    EXPECT_TRUE(near_color(at(cx + 1, 230), over_black(opaque(theme.text_primary))));
}

TEST_P(Drawing, ABlinkChangesOnlyPixelsInsideTheCaretRect) {
    // The event loop redraws and uploads just this rectangle when the caret blinks.
    for (const LoginField focus : {LoginField::Username, LoginField::Password}) {
        form.set_username("abc");
        form.username_cursor = 2;
        form.password = Secret(std::string_view("pw\u00e9"));
        form.password_cursor = 3;
        form.focus = focus;
        Canvas on(600, 520), off(600, 520);
        form.cursor_visible = true;
        form.render(on.cr(), on.text(), theme);
        form.cursor_visible = false;
        form.render(off.cr(), off.text(), theme);
        const Rect caret = form.caret_rect(on.text(), theme);
        int changed = 0;
        for (int y = 0; y < 520; ++y) {
            for (int x = 0; x < 600; ++x) {
                if (near_color(on.at(x, y), off.at(x, y), 0)) continue;
                ++changed;
                // A one-pixel margin around `caret_rect` allows for antialiasing. More than 40
                // changed pixels shows the caret was really drawn.
                EXPECT_TRUE(caret.x - 1 <= x && x <= caret.x + caret.width + 1 &&
                            caret.y - 1 <= y && y <= caret.y + caret.height + 1)
                    << x << ", " << y;
            }
        }
        EXPECT_GT(changed, 40);
    }
}

TEST_P(Drawing, SelectionBandUnderTheText) {
    form.set_username("abcd");
    form.username_cursor = 1;
    form.username_anchor = 3;
    render();
    canvas.save_png(png_name("login_form_selection"));
    const int ws = width_of("a");
    const int we = width_of("abc");
    // The selection colour is a fixed RGBA taken from no theme slot, blended over the focused
    // background. It covers characters 1 to 3, from the width of `a` to the width of `abc`.
    const Rgb band = over_black(blend({0.2, 0.5, 1.0, 0.6}, theme.input_background_focused));
    EXPECT_TRUE(near_color(at(142 + ws + 3, 208), band));  // right of the cursor
    EXPECT_TRUE(near_color(at(142 + we - 1, 231), band));
    EXPECT_TRUE(near_color(at(142 + ws - 2, 208), over_black(theme.input_background_focused)));
    EXPECT_TRUE(near_color(at(142 + we + 1, 208), over_black(theme.input_background_focused)));
}

TEST_P(Drawing, EqualAnchorAndCursorDrawNoBand) {
    form.set_username("abcd");
    form.username_anchor = 4;
    form.cursor_visible = false;
    render();
    const Rgb band = over_black(blend({0.2, 0.5, 1.0, 0.6}, theme.input_background_focused));
    // Anchor 4 equals the cursor that `set_username` put at the end, and with the caret hidden no
    // band pixel may appear.
    EXPECT_EQ(count_near(130, 200, 470, 240, band, 3), 0);
}

TEST_P(Drawing, PasswordIsDrawnAsMask) {
    form.focus = LoginField::Password;
    form.password = Secret(std::string_view("\u00fc\u00fc"));
    form.password_cursor = 2;
    render();
    canvas.save_png(png_name("login_form_password"));
    const int mask = width_of("\u2022\u2022");
    const Rgb white = over_black(opaque(theme.text_primary));
    // Bullets sit in the middle rows of the text line; the cursor after them.
    EXPECT_GT(count_near(142, 280, 142 + mask, 300, white, 40), 4);
    EXPECT_TRUE(near_color(at(142 + mask, 279), white));
}

TEST_P(Drawing, ButtonAndBusyButton) {
    render();
    EXPECT_TRUE(near_color(at(245, 393), over_black(theme.button_background)));
    EXPECT_TRUE(near_color(at(355, 380), over_black(theme.button_background)));
    // This corner point lies outside the rounded button, so it shows the panel.
    EXPECT_TRUE(near_color(at(240, 375), panel_colour()));  // rounded corner
    const Rgb white = over_black(opaque(theme.text_primary));
    EXPECT_GT(count_near(240, 383, 360, 405, white, 40), 20);  // "Login"

    Canvas busy_canvas(600, 520);
    form.busy = true;
    form.render(busy_canvas.cr(), busy_canvas.text(), theme);
    busy_canvas.save_png(png_name("login_form_busy"));
    EXPECT_TRUE(near_color(busy_canvas.at(245, 393), over_black(theme.button_background_busy)));
}

TEST_P(Drawing, ErrorWinsAndWrapsWithinTheField) {
    // `error` is assigned directly, so the info message also remains set, and the error must still
    // be the only message drawn.
    form.set_info("info");
    form.error = std::string(
        "Authentication failed: the password you typed does not match the account, please "
        "try again");
    render();
    canvas.save_png(png_name("login_form_error"));
    const Rgb red = on_panel(opaque(theme.text_error));
    EXPECT_EQ(count_near(130, 340, 235, 400, on_panel(opaque(theme.text_info)), 3), 0);
    EXPECT_GT(count_near(130, 340, 470, 357, red, 30), 20);  // first line
    EXPECT_GT(count_near(130, 357, 470, 374, red, 30), 20);  // wrapped second line
    // The message wraps to the field's width, so nothing red appears left of 130 or right of 470.
    EXPECT_EQ(count_near(470, 340, 500, 375, red, 60), 0);   // nothing right of the wrap width
    EXPECT_EQ(count_near(100, 340, 130, 375, red, 60), 0);
}

TEST_P(Drawing, InfoMessage) {
    form.set_info("Authenticating...");
    render();
    const Rgb grey = on_panel(opaque(theme.text_info));
    EXPECT_GT(count_near(130, 340, 470, 357, grey, 10), 20);
}

TEST_P(Drawing, FailedFillIsAnError) {
    BrokenContext broken;
    try {
        // `BrokenContext` makes the fill fail. The resulting `Error` carries a chain of two
        // entries.
        form.render(broken.cr(), canvas.text(), theme);
        FAIL() << "render succeeded on a broken context";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to fill");
        ASSERT_EQ(e.chain().size(), 2u);
    }
}

// Every colour, the radius, the sizes and the font differ from the built-in theme.
// `text_primary`'s alpha of 0.5 must not reach the drawn text, which the tests check by comparing
// against `opaque`.
Theme unusual_theme() {
    Theme t;
    t.font_family = "DejaVu Serif";
    t.panel_background = {0.25, 0.1, 0.3, 0.9};
    t.text_primary = {1.0, 1.0, 0.6, 0.5};  // the alpha must not reach the texts
    t.text_secondary = {0.6, 0.9, 0.6, 0.8};
    t.text_error = {1.0, 0.6, 0.0, 1.0};
    t.text_info = {0.5, 0.8, 1.0, 1.0};
    t.input_background = {0.35, 0.3, 0.2, 1.0};
    t.input_background_focused = {0.1, 0.45, 0.3, 1.0};
    t.input_border_focused = {0.9, 0.5, 0.7, 1.0};
    t.button_background = {0.6, 0.2, 0.2, 1.0};
    t.button_background_busy = {0.45, 0.45, 0.1, 1.0};
    t.corner_radius = 8.0;
    t.font_size_normal = 16;
    t.font_size_title = 28;
    return t;
}

// Instance 0 is the built-in theme and instance 1 the unusual one, named to match.
INSTANTIATE_TEST_SUITE_P(LoginForm, Drawing, ::testing::Values(Theme{}, unusual_theme()),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "BuiltIn" : "Unusual");
                         });

}  // namespace
}  // namespace kelpdm::greeter
