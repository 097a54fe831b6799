// Drawing and text pieces every widget shares: the rounded-rectangle path, checked fills and
// strokes, theme colours as cairo sources, and pango layouts in the greeter's fonts.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <memory>
#include <string_view>

namespace kelpdm::greeter {

struct Color;

// A rectangle in frame pixels. Hit tests count both edges as inside.
struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    bool contains(double px, double py) const noexcept {
        return x <= px && px <= x + width && y <= py && py <= y + height;
    }
};

// The one rounded-rectangle path of the greeter: a new sub-path of four quarter arcs,
// clockwise from the top-right corner, closed. Only builds the path.
void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double radius);
void rounded_rectangle(cairo_t* cr, const Rect& rect, double radius);

// Throws kelpdm::Error when the context is in an error state; `action` names what was being
// drawn ("fill", "stroke") in the message.
void check_status(cairo_t* cr, std::string_view action);
// cairo_fill / cairo_stroke followed by check_status: a failed drawing ends the widget with
// an error instead of being ignored.
void fill_checked(cairo_t* cr);
void stroke_checked(cairo_t* cr);

// The colour with its own alpha.
void set_source(cairo_t* cr, const Color& color);
// Only the red, green and blue of the colour, at `alpha` (opaque by default): texts drawn
// with a slot's colour ignore the slot's alpha.
void set_source_rgb(cairo_t* cr, const Color& color, double alpha = 1.0);

enum class FontWeight { Normal, Bold };

struct GObjectUnref {
    void operator()(void* object) const noexcept;
};
using Layout = std::unique_ptr<PangoLayout, GObjectUnref>;

// A layout of `text` in the context, with a font of `family` at `points` (pango units:
// points x 1024) and the weight. Sizes out of pango's range are clamped, never wrapped.
Layout make_layout(PangoContext* context, std::string_view text, std::string_view family,
                   int points, FontWeight weight = FontWeight::Normal);

// Word wrapping at `pixels` wide (the layout's default wrap mode).
void set_wrap_width(PangoLayout* layout, int pixels);

struct PixelSize {
    int width = 0;
    int height = 0;
};
// The layout's logical size in whole pixels.
PixelSize pixel_size(PangoLayout* layout);

// Logical width in whole pixels of `text` laid out like make_layout does; 0 for "".
int text_width(PangoContext* context, std::string_view text, std::string_view family, int points,
               FontWeight weight = FontWeight::Normal);

// Draws the layout with its top-left corner at (x, y) in the current source colour.
void show_layout(cairo_t* cr, PangoLayout* layout, double x, double y);

}  // namespace kelpdm::greeter
