// The box under the login form naming the session to start; a click opens the list of all
// sessions above it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <kelpdm/protocol.hpp>

#include "widgets/common.hpp"

namespace kelpdm::greeter {

struct Theme;

// A row highlight: the first and last rows are rounded to follow the list's corners, the rows
// between are plain rectangles (radius 0).
struct RowHighlight {
    Rect rect;
    double radius;
};

class SessionSelector {
  public:
    static constexpr double default_width = 200;
    static constexpr double default_height = 40;

    explicit SessionSelector(std::vector<SessionInfo> sessions);

    // Puts the box under the login form, centred horizontally on cx.
    void place(double cx, double cy);

    // The session that a login starts, or none when the daemon offered none.
    const SessionInfo* selected_session() const;

    // The list opens upwards, ending a small gap above the box.
    double list_top() const;
    Rect box() const;
    Rect list() const;
    double row_top(std::size_t index) const;
    RowHighlight row_highlight(std::size_t index) const;

    bool box_contains(double px, double py) const;
    // Only while the list is open.
    bool list_contains(double px, double py) const;
    // The row of the open list under the point; none on the list's bottom edge, which belongs
    // to no row.
    std::optional<std::size_t> row_at(double px, double py) const;
    // The box, or the list while it is open.
    bool contains(double px, double py) const;

    // While open: a click on a row selects it and closes the list (true); anything else
    // changes nothing (false).
    bool handle_dropdown_click(double px, double py);

    // Pointer motion: the row under the point while the list is open, else none.
    void update_hover(double px, double py);

    void toggle();
    // Closing always forgets the hovered row.
    void close();

    // Throws Error when a fill or stroke of the box, the list or a highlight fails.
    void render(cairo_t* cr, PangoContext* text, const Theme& theme) const;

    std::vector<SessionInfo> sessions;
    std::size_t selected = 0;
    bool open = false;
    std::optional<std::size_t> hovered;
    double x = 0;
    double y = 0;
    double width = default_width;
    double height = default_height;

  private:
    void render_box(cairo_t* cr, PangoContext* text, const Theme& theme) const;
    void render_list(cairo_t* cr, PangoContext* text, const Theme& theme) const;
    void render_row(cairo_t* cr, PangoContext* text, const Theme& theme, std::size_t index) const;
};

}  // namespace kelpdm::greeter
