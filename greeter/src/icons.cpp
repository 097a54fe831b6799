/*
 * Draws the three power-button icons as cairo paths inside a square, given by its top-left corner
 * and side. icon_box maps that square onto a 24-unit grid, so every length below is a multiple of
 * the unit and scales with the size. The reboot icon strokes two arcs and puts a chevron from
 * arrow_head at the end of each.
 */
#include "icons.hpp"

#include <cmath>

namespace kelpdm::greeter {

namespace {

// The icons are designed on a 24-unit grid.
struct IconBox {
    double cx;
    double cy;
    double u;
};

// The unit is a 24th of the side. For example, left 10, top 20 and size 48 give centre (34, 44)
// and unit 2.
IconBox icon_box(double left, double top, double size) {
    return {left + size / 2, top + size / 2, size / 24};
}

void arrow_head(cairo_t* cr, double ax, double ay, double dx1, double dy1, double dx2, double dy2) {
    cairo_move_to(cr, ax + dx1, ay + dy1);
    cairo_line_to(cr, ax, ay);
    cairo_line_to(cr, ax + dx2, ay + dy2);
    cairo_stroke(cr);
}

}  // namespace

void draw_shutdown(cairo_t* cr, double left, double top, double size) {
    const IconBox b = icon_box(left, top, size);
    cairo_new_path(cr);
    cairo_set_line_width(cr, 2 * b.u);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Increasing angles run clockwise on screen. The ring therefore sweeps from upper right
    // through the bottom to upper left, leaving a 60-degree gap at the top for the stem.
    cairo_arc(cr, b.cx, b.cy, 9 * b.u, -M_PI / 3, 4 * M_PI / 3);
    cairo_stroke(cr);
    cairo_move_to(cr, b.cx, b.cy - 11 * b.u);
    cairo_line_to(cr, b.cx, b.cy);
    cairo_stroke(cr);
}

void draw_reboot(cairo_t* cr, double left, double top, double size) {
    const IconBox b = icon_box(left, top, size);
    const double u = b.u;
    const double radius = 8 * u;
    cairo_new_path(cr);
    cairo_set_line_width(cr, 2 * u);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);

    const double end_dx = radius * std::cos(M_PI / 10);
    const double end_dy = radius * std::sin(M_PI / 10);

    cairo_arc(cr, b.cx, b.cy, radius, -3 * M_PI / 4, M_PI / 10);
    cairo_stroke(cr);
    arrow_head(cr, b.cx + end_dx, b.cy + end_dy, -4 * u, -2 * u, -2 * u, 4 * u);

    cairo_arc(cr, b.cx, b.cy, radius, M_PI / 4, 1.1 * M_PI);
    cairo_stroke(cr);
    arrow_head(cr, b.cx - end_dx, b.cy - end_dy, 4 * u, 2 * u, 2 * u, -4 * u);
}

void draw_suspend(cairo_t* cr, double left, double top, double size) {
    const IconBox b = icon_box(left, top, size);
    // Two circles wound in opposite directions: under the nonzero rule their overlap stays
    // empty, which cuts the crescent out of the disc.
    cairo_new_path(cr);
    cairo_arc(cr, b.cx, b.cy, 9 * b.u, 0, 2 * M_PI);
    cairo_arc_negative(cr, b.cx + 4 * b.u, b.cy - 1.2 * b.u, 7 * b.u, 2 * M_PI, 0);
    cairo_fill(cr);
}

}  // namespace kelpdm::greeter
