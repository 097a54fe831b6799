// The login panel: title, user-name and password fields with cursor and selection, one
// message line and the login button. Positions inside the texts count characters, not bytes.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelpdm/secret.hpp"
#include "widgets/common.hpp"

namespace kelpdm::greeter {

struct Color;
struct Theme;

enum class LoginField { Username, Password };

// Where everything of the form lies, worked out from the panel's rectangle alone, so that
// drawing and hit tests read the same numbers.
struct LoginFormGeometry {
    static constexpr double kFieldInset = 30.0;    // field boxes, labels, message from x
    static constexpr double kTextInset = 42.0;     // field text from x
    static constexpr double kUsernameTop = 100.0;  // field box tops from y
    static constexpr double kPasswordTop = 170.0;
    static constexpr double kFieldHeight = 40.0;
    static constexpr double kFieldRadius = 8.0;
    static constexpr double kLabelAbove = 18.0;  // label top above the box
    static constexpr double kTextBelow = 10.0;   // text top below the box top
    static constexpr double kBandBelow = 8.0;    // selection band and cursor
    static constexpr double kBandHeight = 24.0;
    static constexpr double kCursorWidth = 2.0;
    static constexpr double kTitleTop = 30.0;
    static constexpr double kMessageTop = 240.0;
    static constexpr double kButtonTop = 275.0;
    static constexpr double kButtonWidth = 120.0;
    static constexpr double kButtonHeight = 36.0;
    static constexpr double kButtonRadius = 8.0;
    static constexpr double kButtonLabelBelow = 8.0;
    static constexpr int kLabelPoints = 11;
    static constexpr int kMessagePoints = 12;

    Rect panel;
    Rect username_box;
    Rect password_box;
    Rect button;
    double text_left = 0.0;  // left edge of both field texts
    double message_left = 0.0;
    double message_top = 0.0;
    int message_wrap_width = 0;  // whole pixels

    static LoginFormGeometry of(const Rect& panel);

    // The text cursor of a field whose box starts at `field_top`, `before` pixels into the text.
    Rect caret(double field_top, int before) const {
        return {text_left + before, field_top + kBandBelow, kCursorWidth, kBandHeight};
    }
};

class LoginForm {
  public:
    std::string username;
    Secret password;
    std::size_t username_cursor = 0;
    std::size_t password_cursor = 0;
    std::optional<std::size_t> username_anchor;
    std::optional<std::size_t> password_anchor;
    std::optional<std::string> error;
    std::optional<std::string> info;
    double x = 0.0;
    double y = 0.0;
    double width = 400.0;
    double height = 320.0;
    LoginField focus = LoginField::Username;
    bool busy = false;
    bool cursor_visible = true;

    LoginFormGeometry geometry() const { return LoginFormGeometry::of({x, y, width, height}); }

    // Drawing; a failed fill or stroke throws kelpdm::Error. Leaves the source colour and the
    // line width changed.
    void render(cairo_t* cr, PangoContext* text, const Theme& theme) const;
    void render_input_field(cairo_t* cr, PangoContext* text, const Theme& theme,
                            std::string_view label, std::string_view shown, double fy, bool focused,
                            std::size_t cursor, std::optional<std::size_t> anchor) const;
    // Drawn opaque in the colour's red, green and blue, wrapped to the panel's inner width.
    void render_message(cairo_t* cr, PangoContext* text, std::string_view font_family,
                        std::string_view message, const Color& color) const;

    // Editing of the focused field. Typing, Backspace and Delete do nothing while busy;
    // a character that is no Unicode scalar value is ignored.
    void handle_key(char32_t c);
    void handle_backspace();
    void handle_delete();
    void handle_left(bool shift);
    void handle_right(bool shift);
    void handle_home(bool shift);
    void handle_end(bool shift);
    bool delete_selection();

    void set_error(std::string message);
    void set_info(std::string message);
    void clear_messages();
    void set_username(std::string text);
    // Empties the password the way the event loop and the login flow need it: cursor 0, no
    // selection, the old text wiped.
    void clear_password();

    // Where the focused field's text cursor is drawn while `cursor_visible`: all that a blink
    // changes.
    Rect caret_rect(PangoContext* text, const Theme& theme) const;

    // The rows the form may ink, across the whole frame's width: the texts of the fields run
    // on past the panel's right edge once they are long, and a long message wraps on below the
    // panel's bottom.
    Rect ink_rows(PangoContext* text, const Theme& theme, double frame_width) const;

    // The field whose box holds the point, if any (edges inclusive).
    std::optional<LoginField> field_at(double px, double py) const;
    bool in_login_button(double px, double py) const;
    // Focuses the field under the point and puts its cursor nearest to it; false outside
    // both fields. The anchor stays, so a click extends an existing selection.
    bool handle_input_click(double px, double py, PangoContext* text, std::string_view font_family,
                            int font_size);

    // The cursor position nearest to rel_x pixels from the text's left edge.
    static std::size_t calculate_cursor_pos(std::string_view text, PangoContext* context,
                                            std::string_view font_family, int font_size,
                                            double rel_x);
    // One "•" per character of the password.
    std::string password_mask() const;

  private:
    struct FieldRef;
    FieldRef focused_field();
};

// Number of characters (Unicode scalar values) of a UTF-8 text.
std::size_t utf8_length(std::string_view text);
// The first `count` characters of a UTF-8 text (all of it when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace kelpdm::greeter
