// The fade of the widgets after the daemon accepted a session: only the widgets fade, the
// wallpaper under them stays at full strength.
#pragma once

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace kelpdm::greeter {

using FadeClock = std::chrono::steady_clock;

// A configured duration in milliseconds, saturated at the longest one the type holds.
std::chrono::milliseconds fade_duration(std::uint64_t duration_ms) noexcept;

struct Fade {
    FadeClock::time_point start;
    std::chrono::milliseconds duration;

    // The frame at `now` is not drawn any more: the greeter exits instead. Compared in whole
    // milliseconds, so that a duration beyond what the clock's nanoseconds hold cannot wrap.
    bool complete(FadeClock::time_point now) const;
    // (1 - t)^2 with t the elapsed share of the duration; 0 once the duration has passed.
    double alpha(FadeClock::time_point now) const;
};

// The eased opacity after `elapsed` of a fade lasting `duration` (both in seconds as 64-bit
// floats, which hold any duration of the clock or the configuration without overflow).
double fade_alpha(std::chrono::duration<double> elapsed, std::chrono::duration<double> duration);

using DrawWidgets = std::function<void(cairo_t*)>;

// Draws what `draw_widgets` draws onto `cr` at opacity `alpha`: directly at 1 or more, through
// a group painted with `alpha` below 1, not at all at 0, below or NaN. The widgets fade as one
// picture, so a tooltip over a button does not let the button show through. `draw_widgets`
// throws kelpdm::Error on a failed fill or stroke; that error, or a failed composite, leaves
// this function. The group is always popped, so `cr` stays balanced.
void render_with_fade(cairo_t* cr, double alpha, const DrawWidgets& draw_widgets);

// The same for widgets given one drawing function each, in drawing order. Below alpha 1 the
// area each layer inks is found first (by drawing it once into a recording), and layers whose
// areas meet go through one group of just that area: the picture is the same as through one
// frame-sized group, but a fade frame clears and blends only the pixels the widgets cover
// instead of the whole frame. The drawing functions are called twice and must draw the same
// both times.
void render_with_fade(cairo_t* cr, double alpha, std::span<const DrawWidgets> layers);

}  // namespace kelpdm::greeter
