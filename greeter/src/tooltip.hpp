// The label above a hovered power button.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include "widgets/power_buttons.hpp"

namespace kelpdm::greeter {

struct Theme;

// Draws the kind's label in a dark rounded box centred on anchor_x, its bottom edge 8 pixels
// above anchor_y. A failed fill or outline throws kelpdm::Error.
void render_tooltip(cairo_t* cr, PangoContext* text, const Theme& theme, PowerButtonKind kind,
                    double anchor_x, double anchor_y);

}  // namespace kelpdm::greeter
