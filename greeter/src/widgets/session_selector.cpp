/*
 * Draws the session box and its upward list, and answers the hit tests, all from the same x, y,
 * width, height and session count. Because render() and row_at() derive rows from list_top()
 * alike, a click always lands on the row drawn under it. toggle() and close() drive `open`;
 * update_hover() sets `hovered` only while the list is open; close() clears it.
 */
#include "widgets/session_selector.hpp"

#include <cairo.h>

#include <cmath>
#include <utility>

#include "theme.hpp"
#include "widgets/common.hpp"

namespace kelpdm::greeter {
namespace {

// Every number of the selector's look lives here, next to the hit tests that share them.
constexpr double corner_radius = 8;
constexpr double text_left = 12;      // box text, from the box's left edge
constexpr double row_text_left = 36;  // row texts leave room for the check mark
constexpr double text_height = 16;    // nominal line height used to centre texts vertically
constexpr int text_points = 13;
constexpr double list_gap = 4;  // between the list's bottom and the box's top
constexpr double highlight_inset = 2;
constexpr double highlight_radius = 6;
constexpr double chevron_right = 20;  // chevron centre, from the box's right edge
// The chevron is a downward V, 20/3 pixels wide and 4 tall, centred 20 pixels left of the box's
// right edge.
constexpr double chevron_half_width = 10.0 / 3.0;
constexpr double chevron_half_height = 2;
constexpr double chevron_line_width = 4.0 / 3.0;
constexpr double check_line_width = 2.5;
// The check mark's polyline, from the row's left edge and top.
struct Point {
    double x;
    double y;
};
// For a row at top t the tick runs from (x+12, t+20) down to (x+17, t+25) and up to (x+28, t+14).
// That stays left of the row text at 36.
constexpr Point check_mark[] = {{12, 20}, {17, 25}, {28, 14}};
constexpr double box_alpha = 0.9;
constexpr double list_alpha = 0.95;
constexpr double list_shade = 0.8;  // the list is a darker shade of the panel
constexpr double highlight_alpha = 0.5;
constexpr double other_row_alpha = 0.9;
constexpr Color box_outline{0.4, 0.4, 0.4, 0.8};
constexpr Color list_outline{0.3, 0.3, 0.3, 0.8};
constexpr Color check_colour{0.4, 0.8, 0.4, 1.0};
// Placement around the UI centre: under the login form.
constexpr double offset_below_centre = 180;
// Shown in the box when selected_session() finds no session.
constexpr char no_sessions[] = "No sessions";

// The caller sets the source colour first; the layout's top-left corner goes to (left, top).
void show_text(cairo_t* cr, PangoContext* text, const Theme& theme, const std::string& words,
               double left, double top) {
    Layout layout = make_layout(text, words, theme.font_family, text_points);
    show_layout(cr, layout.get(), left, top);
}

// Adds the highlight to the current path. A radius of 0 gives a plain rectangle.
void highlight_path(cairo_t* cr, const RowHighlight& shape) {
    const Rect& r = shape.rect;
    if (shape.radius > 0) {
        rounded_rectangle(cr, r.x, r.y, r.width, r.height, shape.radius);
    } else {
        cairo_new_sub_path(cr);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
}

}  // namespace

SessionSelector::SessionSelector(std::vector<SessionInfo> sessions)
    : sessions(std::move(sessions)) {}

// Example: cx 960, cy 540 and width 200 give a box at x 860, y 720.
void SessionSelector::place(double cx, double cy) {
    x = cx - width / 2;
    y = cy + offset_below_centre;
}

const SessionInfo* SessionSelector::selected_session() const {
    // An index past the end, for instance 0 with no sessions, yields nullptr.
    return selected < sessions.size() ? &sessions[selected] : nullptr;
}

double SessionSelector::list_top() const {
    // Example: y 720, three sessions of height 40. The list starts at 720 − 120 − 4 = 596 and ends
    // at 716, 4 pixels above the box.
    return y - static_cast<double>(sessions.size()) * height - list_gap;
}

Rect SessionSelector::box() const {
    return {x, y, width, height};
}

Rect SessionSelector::list() const {
    return {x, list_top(), width, static_cast<double>(sessions.size()) * height};
}

double SessionSelector::row_top(std::size_t index) const {
    return list_top() + static_cast<double>(index) * height;
}

// The first row is shortened by 2 at the top and the last row at the bottom, so their rounded
// highlights sit inside the list's corners. With height 40, row 0 spans top+2 to top+40. A single
// session takes the index-0 branch only.
RowHighlight SessionSelector::row_highlight(std::size_t index) const {
    const double left = x + highlight_inset;
    const double inner_width = width - 2 * highlight_inset;
    const double top = row_top(index);
    if (index == 0) {
        return {{left, top + highlight_inset, inner_width, height - highlight_inset},
                highlight_radius};
    }
    if (index + 1 == sessions.size()) {
        return {{left, top, inner_width, height - highlight_inset}, highlight_radius};
    }
    return {{left, top, inner_width, height}, 0};
}

bool SessionSelector::box_contains(double px, double py) const {
    return box().contains(px, py);
}

bool SessionSelector::list_contains(double px, double py) const {
    // A closed list takes no hits.
    return open && list().contains(px, py);
}

std::optional<std::size_t> SessionSelector::row_at(double px, double py) const {
    if (!list_contains(px, py)) return std::nullopt;
    // Example: list_top 596 and py 650 give floor(54/40) = row 1. The inclusive bottom edge at 716
    // gives 3, which the next check rejects.
    const auto row = static_cast<std::size_t>(std::floor((py - list_top()) / height));
    if (row >= sessions.size()) return std::nullopt;
    return row;
}

bool SessionSelector::contains(double px, double py) const {
    return box_contains(px, py) || list_contains(px, py);
}

// Box clicks are not handled here; they return false like any other miss.
bool SessionSelector::handle_dropdown_click(double px, double py) {
    const std::optional<std::size_t> row = row_at(px, py);
    if (!row) return false;
    selected = *row;
    close();
    return true;
}

void SessionSelector::update_hover(double px, double py) {
    hovered = row_at(px, py);
}

// Opening leaves `hovered` empty until the next pointer motion.
void SessionSelector::toggle() {
    if (open) {
        close();
    } else {
        open = true;
    }
}

void SessionSelector::close() {
    open = false;
    hovered.reset();
}

void SessionSelector::render(cairo_t* cr, PangoContext* text, const Theme& theme) const {
    render_box(cr, text, theme);
    // With no sessions the list would have zero height, so nothing is drawn even while open.
    if (open && !sessions.empty()) render_list(cr, text, theme);
}

void SessionSelector::render_box(cairo_t* cr, PangoContext* text, const Theme& theme) const {
    // The fill consumes the path, so the same rounded rectangle is built again for the outline.
    rounded_rectangle(cr, x, y, width, height, corner_radius);
    set_source_rgb(cr, theme.input_background, box_alpha);
    fill_checked(cr);
    rounded_rectangle(cr, x, y, width, height, corner_radius);
    set_source(cr, box_outline);
    cairo_set_line_width(cr, 1);
    stroke_checked(cr);

    const SessionInfo* session = selected_session();
    set_source_rgb(cr, theme.text_primary);
    // Example: with height 40 the text's top sits (40 − 16) / 2 = 12 pixels below the box's top.
    show_text(cr, text, theme, session ? session->name : no_sessions, x + text_left,
              y + (height - text_height) / 2);

    // A failed chevron only loses a hint; the next fill reports a broken context anyway.
    const double cx = x + width - chevron_right;
    const double cy = y + height / 2;
    // Drops any leftover path so the V does not join earlier segments.
    cairo_new_path(cr);
    cairo_move_to(cr, cx - chevron_half_width, cy - chevron_half_height);
    cairo_line_to(cr, cx, cy + chevron_half_height);
    cairo_line_to(cr, cx + chevron_half_width, cy - chevron_half_height);
    set_source(cr, theme.text_secondary);
    cairo_set_line_width(cr, chevron_line_width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

void SessionSelector::render_list(cairo_t* cr, PangoContext* text, const Theme& theme) const {
    const Rect area = list();
    const Color& panel = theme.panel_background;
    rounded_rectangle(cr, area.x, area.y, area.width, area.height, corner_radius);
    cairo_set_source_rgba(cr, panel.r * list_shade, panel.g * list_shade, panel.b * list_shade,
                          list_alpha);
    fill_checked(cr);
    rounded_rectangle(cr, area.x, area.y, area.width, area.height, corner_radius);
    set_source(cr, list_outline);
    cairo_set_line_width(cr, 1);
    stroke_checked(cr);

    // Rows come after the list background, so highlights and ticks lie on top of it.
    for (std::size_t i = 0; i < sessions.size(); ++i) render_row(cr, text, theme, i);
}

void SessionSelector::render_row(cairo_t* cr, PangoContext* text, const Theme& theme,
                                 std::size_t index) const {
    const double top = row_top(index);
    // An empty `hovered` equals no index, so no row is highlighted.
    if (hovered == index) {
        highlight_path(cr, row_highlight(index));
        set_source_rgb(cr, theme.accent, highlight_alpha);
        fill_checked(cr);
    }
    const bool is_selected = selected == index;
    if (is_selected) {
        cairo_new_path(cr);
        // On the cleared path cairo treats the first line_to as a move_to, which starts the tick
        // at its first point.
        for (const Point& point : check_mark) cairo_line_to(cr, x + point.x, top + point.y);
        set_source(cr, check_colour);
        cairo_set_line_width(cr, check_line_width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
    }
    // The selected row's name is fully opaque; the others use 0.9.
    set_source_rgb(cr, theme.text_primary, is_selected ? 1.0 : other_row_alpha);
    show_text(cr, text, theme, sessions[index].name, x + row_text_left,
              top + (height - text_height) / 2);
}

}  // namespace kelpdm::greeter
