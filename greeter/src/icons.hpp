// The power buttons' icons, drawn as cairo paths into a square. Each icon sets the line width,
// caps and joins it needs and leaves them set; stroke and fill results are not examined,
// since a broken icon is no reason to end the greeter.
#pragma once

#include <cairo.h>

namespace kelpdm::greeter {

// The power symbol: a ring open at the top with a stem through the gap.
void draw_shutdown(cairo_t* cr, double left, double top, double size);
// Two circular arrows.
void draw_reboot(cairo_t* cr, double left, double top, double size);
// A crescent moon.
void draw_suspend(cairo_t* cr, double left, double top, double size);

}  // namespace kelpdm::greeter
