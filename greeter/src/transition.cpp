#include "transition.hpp"

#include "widgets/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace kelpdm::greeter {

std::chrono::milliseconds fade_duration(std::uint64_t duration_ms) noexcept {
    using Rep = std::chrono::milliseconds::rep;
    return std::chrono::milliseconds(
        Rep(std::min<std::uint64_t>(duration_ms, std::uint64_t(std::numeric_limits<Rep>::max()))));
}

double fade_alpha(std::chrono::duration<double> elapsed, std::chrono::duration<double> duration) {
    if (elapsed >= duration) return 0.0;
    double t = elapsed.count() / duration.count();
    // Eased so the widgets drop away fast and settle slowly: alpha = 1 - (1 - (1 - t)^2).
    return (1.0 - t) * (1.0 - t);
}

bool Fade::complete(FadeClock::time_point now) const {
    return std::chrono::floor<std::chrono::milliseconds>(now - start) >= duration;
}

double Fade::alpha(FadeClock::time_point now) const {
    if (complete(now)) return 0.0;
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

void render_with_fade(cairo_t* cr, double alpha, const DrawWidgets& draw_widgets) {
    if (alpha >= 1.0) {
        draw_widgets(cr);
    } else if (alpha > 0.0) {
        draw_through_group(cr, alpha, draw_widgets);
    }
    // Below 0 and NaN fall through both tests: nothing of the widgets is drawn.
}

namespace {

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
struct ContextDestroy {
    void operator()(cairo_t* c) const noexcept { cairo_destroy(c); }
};

// Whole device pixels [x0, x1) x [y0, y1).
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool meets(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    Box joined(const Box& o) const {
        return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
    }
};

// The device pixels a layer's drawing touches, found by recording it once. The layer is then
// drawn again for real: replaying a recording onto an image surface costs an extra
// intermediate picture per layer, more than drawing the widget twice.
Box inked_area(cairo_t* target, const DrawWidgets& draw) {
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> recording(
        cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
    std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(recording.get()));
    cairo_matrix_t matrix;
    cairo_get_matrix(target, &matrix);
    cairo_set_matrix(cr.get(), &matrix);
    // The target's clip, so that the layer records what can show there and no more: a
    // recording is unbounded, and a widget that draws only what meets its clip (the user row
    // of thousands) would otherwise record everything it has.
    if (cairo_status(target) == CAIRO_STATUS_SUCCESS) {
        double x1, y1, x2, y2;
        cairo_clip_extents(target, &x1, &y1, &x2, &y2);
        cairo_rectangle(cr.get(), x1, y1, x2 - x1, y2 - y1);
        cairo_clip(cr.get());
    }
    draw(cr.get());
    check_status(cr.get(), "record the fading widgets");
    double x, y, w, h;
    cairo_recording_surface_ink_extents(recording.get(), &x, &y, &w, &h);
    return {std::floor(x), std::floor(y), std::ceil(x + w), std::ceil(y + h)};
}

// Layers whose areas meet, directly or through others, fade as one picture over their joint
// area; apart, they touch disjoint pixels, so compositing them one by one changes nothing.
struct Cluster {
    std::vector<std::size_t> layers;  // indices, in drawing order
    Box area;
};

std::vector<Cluster> clusters_of(const std::vector<Box>& areas) {
    std::vector<Cluster> clusters;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (areas[i].empty()) continue;
        Cluster current{{i}, areas[i]};
        // The grown area may meet clusters it missed before: merge until nothing meets it.
        for (auto it = clusters.begin(); it != clusters.end();) {
            if (!it->area.meets(current.area)) {
                ++it;
                continue;
            }
            current.layers.insert(current.layers.end(), it->layers.begin(), it->layers.end());
            current.area = current.area.joined(it->area);
            clusters.erase(it);
            it = clusters.begin();
        }
        std::sort(current.layers.begin(), current.layers.end());
        clusters.push_back(std::move(current));
    }
    return clusters;
}

void composite(cairo_t* cr, double alpha, std::span<const DrawWidgets> layers,
               const Cluster& cluster) {
    const Box& a = cluster.area;
    cairo_save(cr);
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0);
    cairo_clip(cr);
    cairo_set_matrix(cr, &matrix);
    // The group takes the clip's size, so only the cluster's pixels are cleared and blended.
    cairo_push_group(cr);
    try {
        for (std::size_t i : cluster.layers) layers[i](cr);
    } catch (...) {
        cairo_pattern_destroy(cairo_pop_group(cr));
        cairo_restore(cr);
        throw;
    }
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
    check_status(cr, "paint the fading widgets");
}

}  // namespace

void render_with_fade(cairo_t* cr, double alpha, std::span<const DrawWidgets> layers) {
    if (alpha >= 1.0) {
        for (const auto& draw : layers) draw(cr);
        return;
    }
    if (!(alpha > 0.0)) return;
    std::vector<Box> areas;
    areas.reserve(layers.size());
    for (const auto& draw : layers) areas.push_back(inked_area(cr, draw));
    for (const Cluster& cluster : clusters_of(areas)) composite(cr, alpha, layers, cluster);
}

}  // namespace kelpdm::greeter
