#include "transition.hpp"

#include "widgets/common.hpp"

namespace kelpdm::greeter {

double fade_alpha(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds duration) {
    if (elapsed >= duration) return 0.0;
    using Seconds = std::chrono::duration<double>;
    double t = Seconds(elapsed).count() / Seconds(duration).count();
    // Eased so the widgets drop away fast and settle slowly: alpha = 1 - (1 - (1 - t)^2).
    return (1.0 - t) * (1.0 - t);
}

double Fade::alpha(FadeClock::time_point now) const {
    return fade_alpha(now - start, duration);
}

namespace {

// Through an intermediate surface so overlapping widgets (a tooltip over its button) fade as
// one picture instead of showing through each other.
void draw_through_group(cairo_t* cr, double alpha,
                        const std::function<void(cairo_t*)>& draw_widgets) {
    cairo_push_group(cr);
    try {
        draw_widgets(cr);
    } catch (...) {
        cairo_pattern_destroy(cairo_pop_group(cr));
        throw;
    }
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
    // The group pattern stays the source otherwise, holding the intermediate surface alive.
    cairo_set_source_rgb(cr, 0.0, 0.0, 0.0);
    check_status(cr, "paint the fading widgets");
}

}  // namespace

void render_with_fade(cairo_t* cr, double alpha,
                      const std::function<void(cairo_t*)>& draw_widgets) {
    if (alpha >= 1.0) {
        draw_widgets(cr);
    } else if (alpha > 0.0) {
        draw_through_group(cr, alpha, draw_widgets);
    }
    // Below 0 and NaN fall through both tests: nothing of the widgets is drawn.
}

}  // namespace kelpdm::greeter
