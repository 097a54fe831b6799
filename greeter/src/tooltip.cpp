/*
 * Draws the hovered power button's label in a padded, rounded box centred above the anchor. The
 * text is laid out first because the box's size comes from it; then the box is filled, outlined
 * and the text drawn inside the padding.
 */
#include "tooltip.hpp"

#include "theme.hpp"
#include "widgets/common.hpp"

namespace kelpdm::greeter {

namespace {

constexpr int kPoints = 11;
constexpr double kPaddingX = 10.0;
constexpr double kPaddingY = 6.0;
constexpr double kAbove = 8.0;
constexpr double kRadius = 6.0;

}  // namespace

void render_tooltip(cairo_t* cr, PangoContext* text, const Theme& theme, PowerButtonKind kind,
                    double anchor_x, double anchor_y) {
    const Layout layout = make_layout(text, tooltip_text(kind), theme.font_family, kPoints);
    const PixelSize size = pixel_size(layout.get());
    const double w = size.width + 2 * kPaddingX;
    const double h = size.height + 2 * kPaddingY;
    // For example, an anchor of (200, 500) and 60 x 14 text give an 80 x 26 box at (160, 466),
    // whose bottom at 492 sits 8 above the anchor.
    const Rect box{anchor_x - w / 2, anchor_y - h - kAbove, w, h};

    rounded_rectangle(cr, box, kRadius);
    cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 0.9);
    fill_checked(cr);
    // The fill consumed the path, so it is built again for the outline.
    rounded_rectangle(cr, box, kRadius);
    cairo_set_source_rgba(cr, 0.3, 0.3, 0.3, 0.8);
    cairo_set_line_width(cr, 1.0);
    stroke_checked(cr);

    cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
    show_layout(cr, layout.get(), box.x + kPaddingX, box.y + kPaddingY);
}

}  // namespace kelpdm::greeter
