/*
 * Edits and draws the login panel. Text is UTF-8, and cursors and selection anchors count
 * characters, not bytes. Each edit first clamps a stale cursor to the current length, then
 * converts it to byte offsets with byte_offset. FieldRef gives the username (a plain string) and
 * the password (a Secret) one shared editing path. The password is drawn and hit-tested as a mask
 * with one bullet per character, so cursor indices in the mask and in the secret agree. Every edit
 * clears the error and info messages.
 */
#include "widgets/login_form.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "theme.hpp"

namespace kelpdm::greeter {

namespace {

bool is_continuation(char byte) {
    // A UTF-8 continuation byte has the form 10xxxxxx, so counting all other bytes counts
    // characters. For example, "é" (0xC3 0xA9) counts as 1.
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Byte offset where character `index` starts; the text's size when it has fewer characters.
std::size_t byte_offset(std::string_view text, std::size_t index) {
    // For example, "aéb" is the bytes 61 C3 A9 62: index 2 returns 3, and index 3 returns 4, the
    // size.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        if (chars == index) return i;
        ++chars;
    }
    return text.size();
}

bool is_scalar_value(char32_t c) {
    // Surrogates and values above U+10FFFF have no UTF-8 form. handle_key drops them, so the
    // fields only ever receive encodable characters.
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void append_utf8(std::string& out, char32_t c) {
    // The encoding takes 1 to 4 bytes by range. For example, U+00E9 is below 0x800 and becomes
    // 0xC3 0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Pango and cairo take whole pixels as int; a panel wider than that range cannot be drawn
// anyway, so saturating is enough.
int whole_pixels(double value) {
    // The test is negated so that NaN also lands on INT_MIN. In-range values are truncated toward
    // zero.
    if (!(value > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (value >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

constexpr std::string_view kBullet = "\u2022";
constexpr Color kSelectionColor{0.2, 0.5, 1.0, 0.6};

}  // namespace

std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char byte) { return !is_continuation(byte); }));
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    // A count beyond the text's character length yields the whole text.
    return text.substr(0, byte_offset(text, count));
}

LoginFormGeometry LoginFormGeometry::of(const Rect& panel) {
    LoginFormGeometry g;
    g.panel = panel;
    // Both fields span the panel minus one inset on each side.
    const double inner_width = panel.width - 2 * kFieldInset;
    g.username_box = {panel.x + kFieldInset, panel.y + kUsernameTop, inner_width, kFieldHeight};
    g.password_box = {panel.x + kFieldInset, panel.y + kPasswordTop, inner_width, kFieldHeight};
    // The button is centred horizontally in the panel.
    g.button = {panel.x + (panel.width - kButtonWidth) / 2, panel.y + kButtonTop, kButtonWidth,
                kButtonHeight};
    g.text_left = panel.x + kTextInset;
    g.message_left = panel.x + kFieldInset;
    g.message_top = panel.y + kMessageTop;
    // Messages wrap at the field width, saturated to int.
    g.message_wrap_width = whole_pixels(inner_width);
    return g;
}

// The focused field seen as one editable text, whichever storage it has.
struct LoginForm::FieldRef {
    // Exactly one of plain and secret is non-null. cursor and anchor bind to the focused field's
    // own members, so changes through them change the form.
    std::string* plain;
    Secret* secret;
    std::size_t& cursor;
    std::optional<std::size_t>& anchor;

    std::string_view text() const { return plain != nullptr ? *plain : secret->view(); }
    std::size_t length() const { return utf8_length(text()); }

    // Replaces bytes [from, to) of the text by `insert`. The new text is built in a buffer
    // of its final size, so a password leaves no reallocated copies behind.
    void splice(std::size_t from, std::size_t to, std::string_view insert) {
        // The caller passes from <= to <= old.size(). old still views the current storage, and the
        // rebuilt text is complete before it replaces that storage. For example, 10 bytes with [3,
        // 5) replaced by 2 bytes reserve 10.
        const std::string_view old = text();
        std::string rebuilt;
        rebuilt.reserve(old.size() - (to - from) + insert.size());
        rebuilt.append(old.substr(0, from)).append(insert).append(old.substr(to));
        if (plain != nullptr) {
            *plain = std::move(rebuilt);
        } else {
            *secret = Secret(std::move(rebuilt));
        }
    }
};

LoginForm::FieldRef LoginForm::focused_field() {
    if (focus == LoginField::Username) {
        return {&username, nullptr, username_cursor, username_anchor};
    }
    // Any focus other than Username edits the password.
    return {nullptr, &password, password_cursor, password_anchor};
}

// Returns true only when a non-empty selection was removed. When an anchor existed, it is reset in
// every case, so a collapsed selection also ends selecting.
bool LoginForm::delete_selection() {
    FieldRef field = focused_field();
    if (!field.anchor) return false;
    const std::size_t length = field.length();
    // Both ends are clamped to the current length, so a stale position cannot point past the text.
    const std::size_t anchor = std::min(*field.anchor, length);
    const std::size_t cursor = std::min(field.cursor, length);
    field.anchor.reset();
    if (anchor == cursor) return false;
    const std::size_t start = std::min(anchor, cursor);
    const std::size_t end = std::max(anchor, cursor);
    const std::string_view text = field.text();
    // For example, in "aéb" with anchor 3 and cursor 1, bytes [1, 4) are removed, leaving "a" with
    // the cursor at 1.
    field.splice(byte_offset(text, start), byte_offset(text, end), {});
    field.cursor = start;
    return true;
}

void LoginForm::handle_key(char32_t c) {
    // Nothing is edited while busy, and invalid code points are ignored.
    if (busy || !is_scalar_value(c)) return;
    // A typed character first replaces any selection.
    delete_selection();
    FieldRef field = focused_field();
    field.cursor = std::min(field.cursor, field.length());
    std::string encoded;
    append_utf8(encoded, c);
    const std::size_t at = byte_offset(field.text(), field.cursor);
    field.splice(at, at, encoded);
    // For example, "ab" with the cursor at 1 becomes "aéb" with the cursor at 2 after typing "é".
    ++field.cursor;
    clear_messages();
}

void LoginForm::handle_backspace() {
    if (busy) return;
    // With a selection, backspace only removes it; otherwise it removes the character before the
    // cursor. The messages are cleared either way, even when nothing changed.
    if (!delete_selection()) {
        FieldRef field = focused_field();
        field.cursor = std::min(field.cursor, field.length());
        if (field.cursor > 0) {
            const std::string_view text = field.text();
            // This removes all the bytes of that one character, however many there are.
            field.splice(byte_offset(text, field.cursor - 1), byte_offset(text, field.cursor), {});
            --field.cursor;
        }
    }
    clear_messages();
}

void LoginForm::handle_delete() {
    if (busy) return;
    if (!delete_selection()) {
        FieldRef field = focused_field();
        const std::size_t length = field.length();
        field.cursor = std::min(field.cursor, length);
        if (field.cursor < length) {
            const std::string_view text = field.text();
            // The cursor stays put, and the next character moves into its place.
            field.splice(byte_offset(text, field.cursor), byte_offset(text, field.cursor + 1), {});
        }
    }
    clear_messages();
}

namespace {

template <class Move>
void move_cursor(std::size_t& cursor, std::optional<std::size_t>& anchor, std::size_t length,
                 bool shift, Move move) {
    // Without shift the selection is dropped. With shift, a selection is started at the old cursor
    // unless an anchor already exists. The anchor then stays fixed while the cursor moves, so two
    // shift+left presses from 3 give anchor 3 and cursor 1.
    cursor = std::min(cursor, length);
    if (!shift) {
        anchor.reset();
    } else if (!anchor) {
        anchor = cursor;
    }
    cursor = move(cursor, length);
}

}  // namespace

void LoginForm::handle_left(bool shift) {
    FieldRef f = focused_field();
    move_cursor(f.cursor, f.anchor, f.length(), shift,
                [](std::size_t c, std::size_t) { return c == 0 ? 0 : c - 1; });
}

void LoginForm::handle_right(bool shift) {
    FieldRef f = focused_field();
    move_cursor(f.cursor, f.anchor, f.length(), shift,
                [](std::size_t c, std::size_t n) { return c == n ? n : c + 1; });
}

void LoginForm::handle_home(bool shift) {
    FieldRef f = focused_field();
    move_cursor(f.cursor, f.anchor, f.length(), shift, [](std::size_t, std::size_t) { return 0; });
}

void LoginForm::handle_end(bool shift) {
    FieldRef f = focused_field();
    move_cursor(f.cursor, f.anchor, f.length(), shift,
                [](std::size_t, std::size_t n) { return n; });
}

// Each setter clears the other message, so an error and an info are never both set.
void LoginForm::set_error(std::string message) {
    error = std::move(message);
    info.reset();
}

void LoginForm::set_info(std::string message) {
    info = std::move(message);
    error.reset();
}

void LoginForm::clear_messages() {
    error.reset();
    info.reset();
}

void LoginForm::set_username(std::string text) {
    username = std::move(text);
    // The cursor is placed after the last character.
    username_cursor = utf8_length(username);
    username_anchor.reset();
}

void LoginForm::clear_password() {
    // The password is replaced by a fresh Secret instead of being edited down.
    password = Secret();
    password_cursor = 0;
    password_anchor.reset();
}

// The mask has as many bullets as the password has characters. The reservation holds that many
// copies of the bullet's bytes.
std::string LoginForm::password_mask() const {
    const std::size_t count = utf8_length(password.view());
    std::string mask;
    mask.reserve(count * kBullet.size());
    for (std::size_t i = 0; i < count; ++i) mask += kBullet;
    return mask;
}

Rect LoginForm::caret_rect(PangoContext* text, const Theme& theme) const {
    const LoginFormGeometry g = geometry();
    const bool user = focus == LoginField::Username;
    const std::string shown = user ? username : password_mask();
    const std::size_t cursor = user ? username_cursor : password_cursor;
    // The caret's offset is the width of the shown text up to the cursor. At the start, or for
    // empty text, it is 0 without building a layout.
    const int before = cursor == 0 || shown.empty()
                           ? 0
                           : text_width(text, utf8_prefix(shown, cursor), theme.font_family,
                                        theme.font_size_normal);
    return g.caret(user ? g.username_box.y : g.password_box.y, before);
}

Rect LoginForm::ink_rows(PangoContext* text, const Theme& theme, double frame_width) const {
    const LoginFormGeometry g = geometry();
    // The row starts at the form's bottom and moves lower when a wrapped message reaches below it.
    // It spans the whole frame width from x = 0.
    double bottom = y + height;
    // An error takes precedence over info, as in render.
    if (const std::optional<std::string>& message = error ? error : info) {
        const Layout layout =
            make_layout(text, *message, theme.font_family, LoginFormGeometry::kMessagePoints);
        set_wrap_width(layout.get(), g.message_wrap_width);
        bottom = std::max(bottom, g.message_top + pixel_size(layout.get()).height);
    }
    return {0.0, y, frame_width, bottom - y};
}

std::optional<LoginField> LoginForm::field_at(double px, double py) const {
    const LoginFormGeometry g = geometry();
    if (g.username_box.contains(px, py)) return LoginField::Username;
    if (g.password_box.contains(px, py)) return LoginField::Password;
    return std::nullopt;
}

bool LoginForm::in_login_button(double px, double py) const {
    return geometry().button.contains(px, py);
}

bool LoginForm::handle_input_click(double px, double py, PangoContext* text,
                                   std::string_view font_family, int font_size) {
    const std::optional<LoginField> field = field_at(px, py);
    // A click outside both fields changes neither focus nor cursors and returns false.
    if (!field) return false;
    // The x is made relative to where the text starts, because calculate_cursor_pos measures
    // prefix widths from there.
    const double rel_x = px - geometry().text_left;
    focus = *field;
    if (*field == LoginField::Username) {
        username_cursor = calculate_cursor_pos(username, text, font_family, font_size, rel_x);
    } else {
        // The position is measured on the mask, since the bullets are what is drawn.
        password_cursor =
            calculate_cursor_pos(password_mask(), text, font_family, font_size, rel_x);
    }
    return true;
}

std::size_t LoginForm::calculate_cursor_pos(std::string_view text, PangoContext* context,
                                            std::string_view font_family, int font_size,
                                            double rel_x) {
    // A click at or left of the text start, a NaN position, or empty text gives 0.
    if (!(rel_x > 0.0) || text.empty()) return 0;
    const std::size_t n = utf8_length(text);
    int previous = 0;
    // Each prefix is measured until one is wider than the click, and the cursor takes the nearer
    // boundary. With prefix widths 0, 8 and 16 for "ab", rel_x 13 meets w = 16 and mid 12, so the
    // cursor goes to 2; rel_x 10 gives 1.
    for (std::size_t i = 0; i <= n; ++i) {
        const int w = text_width(context, utf8_prefix(text, i), font_family, font_size);
        if (w > rel_x) {
            const double mid = (w + previous) / 2.0;
            if (rel_x < mid) return i == 0 ? 0 : i - 1;
            return i;
        }
        previous = w;
    }
    // A click past the end of the text puts the cursor after the last character.
    return n;
}

void LoginForm::render(cairo_t* cr, PangoContext* text, const Theme& theme) const {
    using G = LoginFormGeometry;
    const G g = geometry();

    // The drawing order is panel, title, fields, message and button; each piece paints over those
    // before it.
    rounded_rectangle(cr, g.panel, theme.corner_radius);
    set_source(cr, theme.panel_background);
    fill_checked(cr);

    const Layout title =
        make_layout(text, "Welcome", theme.font_family, theme.font_size_title, FontWeight::Bold);
    set_source_rgb(cr, theme.text_primary);
    show_layout(cr, title.get(), x + (width - pixel_size(title.get()).width) / 2, y + G::kTitleTop);

    render_input_field(cr, text, theme, "Username", username, g.username_box.y,
                       focus == LoginField::Username, username_cursor, username_anchor);
    render_input_field(cr, text, theme, "Password", password_mask(), g.password_box.y,
                       focus == LoginField::Password, password_cursor, password_anchor);

    // At most one message is drawn, and an error wins over info.
    if (error) {
        render_message(cr, text, theme.font_family, *error, theme.text_error);
    } else if (info) {
        render_message(cr, text, theme.font_family, *info, theme.text_info);
    }

    rounded_rectangle(cr, g.button, G::kButtonRadius);
    // While busy, the button takes the busy colour and its label becomes "...".
    set_source(cr, busy ? theme.button_background_busy : theme.button_background);
    fill_checked(cr);

    const Layout label = make_layout(text, busy ? "..." : "Login", theme.font_family,
                                     theme.font_size_normal, FontWeight::Bold);
    set_source_rgb(cr, theme.text_primary);
    show_layout(cr, label.get(), g.button.x + (G::kButtonWidth - pixel_size(label.get()).width) / 2,
                g.button.y + G::kButtonLabelBelow);
}

void LoginForm::render_input_field(cairo_t* cr, PangoContext* text, const Theme& theme,
                                   std::string_view label, std::string_view shown, double fy,
                                   bool focused, std::size_t cursor,
                                   std::optional<std::size_t> anchor) const {
    using G = LoginFormGeometry;
    const G g = geometry();
    // Both fields use the username box's x and width; only the top, fy, differs.
    const Rect box{g.username_box.x, fy, g.username_box.width, G::kFieldHeight};

    const Layout label_layout = make_layout(text, label, theme.font_family, G::kLabelPoints);
    set_source(cr, theme.text_secondary);
    show_layout(cr, label_layout.get(), box.x, fy - G::kLabelAbove);

    rounded_rectangle(cr, box, G::kFieldRadius);
    set_source(cr, focused ? theme.input_background_focused : theme.input_background);
    fill_checked(cr);
    if (focused) {
        // The border is drawn only on focus, on a rebuilt path because the fill consumed the first
        // one.
        rounded_rectangle(cr, box, G::kFieldRadius);
        set_source(cr, theme.input_border_focused);
        cairo_set_line_width(cr, 2.0);
        stroke_checked(cr);
    }

    const int points = theme.font_size_normal;
    // The widths are measured in the same font as the text drawn below, so the selection band and
    // caret line up with the glyphs.
    const auto prefix_width = [&](std::size_t count) {
        return text_width(text, utf8_prefix(shown, count), theme.font_family, points);
    };

    // The band is drawn before the text so the text sits over it. For counts beyond the length,
    // utf8_prefix returns the whole text.
    if (anchor && *anchor != cursor && !shown.empty()) {
        const int ws = prefix_width(std::min(*anchor, cursor));
        const int we = prefix_width(std::max(*anchor, cursor));
        cairo_rectangle(cr, g.text_left + ws, fy + G::kBandBelow, we - ws, G::kBandHeight);
        set_source(cr, kSelectionColor);
        fill_checked(cr);
    }

    const Layout shown_layout =
        make_layout(text, shown.empty() ? " " : shown, theme.font_family, points);
    set_source_rgb(cr, theme.text_primary);
    show_layout(cr, shown_layout.get(), g.text_left, fy + G::kTextBelow);

    if (focused && cursor_visible) {
        // The caret is drawn only while the field is focused and cursor_visible is set.
        const Rect caret = g.caret(fy, cursor == 0 || shown.empty() ? 0 : prefix_width(cursor));
        cairo_rectangle(cr, caret.x, caret.y, caret.width, caret.height);
        set_source_rgb(cr, theme.text_primary);
        fill_checked(cr);
    }
}

void LoginForm::render_message(cairo_t* cr, PangoContext* text, std::string_view font_family,
                               std::string_view message, const Color& color) const {
    const LoginFormGeometry g = geometry();
    set_source_rgb(cr, color);
    const Layout layout =
        make_layout(text, message, font_family, LoginFormGeometry::kMessagePoints);
    // Wraps at the same width ink_rows measures with, so the height it reports matches what is
    // drawn.
    set_wrap_width(layout.get(), g.message_wrap_width);
    show_layout(cr, layout.get(), g.message_left, g.message_top);
}

}  // namespace kelpdm::greeter
