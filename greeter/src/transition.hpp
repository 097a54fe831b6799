// The fade of the widgets after the daemon accepted a session: only the widgets fade, the
// wallpaper under them stays at full strength.
#pragma once

#include <cairo.h>

#include <chrono>
#include <functional>

namespace kelpdm::greeter {

using FadeClock = std::chrono::steady_clock;

struct Fade {
    FadeClock::time_point start;
    std::chrono::milliseconds duration;

    // The frame at `now` is not drawn any more: the greeter exits instead.
    bool complete(FadeClock::time_point now) const { return now - start >= duration; }
    // (1 - t)^2 with t the elapsed share of the duration; 0 once the duration has passed.
    double alpha(FadeClock::time_point now) const;
};

// The eased opacity after `elapsed` of a fade lasting `duration`.
double fade_alpha(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds duration);

// Draws what `draw_widgets` draws onto `cr` at opacity `alpha`: directly at 1 or more, through
// a group painted with `alpha` below 1, not at all at 0, below or NaN. The widgets fade as one
// picture, so a tooltip over a button does not let the button show through. `draw_widgets`
// throws kelpdm::Error on a failed fill or stroke; that error, or a failed composite, leaves
// this function. The group is always popped, so `cr` stays balanced.
void render_with_fade(cairo_t* cr, double alpha, const std::function<void(cairo_t*)>& draw_widgets);

}  // namespace kelpdm::greeter
