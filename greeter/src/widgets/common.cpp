/*
 * Implements the shared drawing helpers. Fills and strokes are checked against the context's
 * status and throw with cairo's own status text. Pango layouts are built with font sizes converted
 * to pango units under saturation. Each Layout is a unique_ptr whose deleter drops the GObject
 * reference, so a layout made here is released when its owner goes out of scope.
 */
#include "widgets/common.hpp"

#include <glib-object.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "theme.hpp"

namespace kelpdm::greeter {

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height,
                       double radius) {
    cairo_new_sub_path(cr);
    // Angles are in radians, going clockwise in cairo's y-down space. cairo_arc draws a line from
    // the current point to each arc's start, and those lines are the rectangle's straight edges.
    cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2.0, 0.0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0.0, M_PI / 2.0);
    cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2.0, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3.0 * M_PI / 2.0);
    cairo_close_path(cr);
}

void rounded_rectangle(cairo_t* cr, const Rect& rect, double radius) {
    rounded_rectangle(cr, rect.x, rect.y, rect.width, rect.height, radius);
}

void check_status(cairo_t* cr, std::string_view action) {
    const cairo_status_t status = cairo_status(cr);
    if (status != CAIRO_STATUS_SUCCESS) {
        // Because a cairo context keeps its first error, a failure from any earlier call on the
        // same context also surfaces here. The message reads, for example, "Failed to fill".
        throw Error(cairo_status_to_string(status)).context(fmt::format("Failed to {}", action));
    }
}

void fill_checked(cairo_t* cr) {
    cairo_fill(cr);
    check_status(cr, "fill");
}

void stroke_checked(cairo_t* cr) {
    cairo_stroke(cr);
    check_status(cr, "stroke");
}

void set_source(cairo_t* cr, const Color& color) {
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
}

void set_source_rgb(cairo_t* cr, const Color& color, double alpha) {
    cairo_set_source_rgba(cr, color.r, color.g, color.b, alpha);
}

void GObjectUnref::operator()(void* object) const noexcept {
    if (object != nullptr) g_object_unref(object);
}

namespace {

// Theme sizes are not validated, so a huge one must saturate instead of overflowing gint.
int to_pango_units(int value) {
    // The product is formed in 64 bits. For example, 3,000,000 points x 1024 = 3,072,000,000
    // clamps to INT_MAX instead of wrapping negative.
    const std::int64_t units = static_cast<std::int64_t>(value) * PANGO_SCALE;
    return static_cast<int>(std::clamp<std::int64_t>(units, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

}  // namespace

Layout make_layout(PangoContext* context, std::string_view text, std::string_view family,
                   int points, FontWeight weight) {
    Layout layout(pango_layout_new(context));
    PangoFontDescription* font = pango_font_description_new();
    // The family is copied into a std::string, because a string_view need not be NUL-terminated.
    pango_font_description_set_family(font, std::string(family).c_str());
    pango_font_description_set_size(font, to_pango_units(points));
    pango_font_description_set_weight(
        font, weight == FontWeight::Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);
    // The byte length is passed explicitly, since the view has no terminator.
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    return layout;
}

void set_wrap_width(PangoLayout* layout, int pixels) {
    // Pango widths are in pango units, so pixels go through the same saturating conversion as font
    // sizes.
    pango_layout_set_width(layout, to_pango_units(pixels));
}

PixelSize pixel_size(PangoLayout* layout) {
    PixelSize size;
    pango_layout_get_pixel_size(layout, &size.width, &size.height);
    return size;
}

int text_width(PangoContext* context, std::string_view text, std::string_view family, int points,
               FontWeight weight) {
    // Empty text returns 0 without building a layout.
    if (text.empty()) return 0;
    return pixel_size(make_layout(context, text, family, points, weight).get()).width;
}

void show_layout(cairo_t* cr, PangoLayout* layout, double x, double y) {
    // pango_cairo_show_layout draws at the current point, so the layout's top-left corner lands at
    // (x, y).
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
}

}  // namespace kelpdm::greeter
