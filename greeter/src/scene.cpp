#include "scene.hpp"

#include <cairo.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "app.hpp"
#include "background.hpp"
#include "kelpdm/error.hpp"
#include "theme.hpp"
#include "tooltip.hpp"
#include "transition.hpp"

namespace kelpdm::greeter {

Scene::Scene(Renderer& frame, const BackgroundSurface& background, Widgets& widgets,
             const Theme& theme, PangoContext* text) noexcept
    : frame_(frame),
      background_(background),
      widgets_(widgets),
      theme_(theme),
      text_(text),
      damage_(frame.width(), frame.height()) {}

void Scene::invalidate() noexcept {
    damage_.add_whole();
    band_.forget();
}

PixelRect Scene::caret_strip() const {
    return PixelRect::covering(widgets_.form.caret_rect(text_, theme_))
        .clipped(frame_.width(), frame_.height());
}

void Scene::blink() {
    LoginForm& form = widgets_.form;
    form.cursor_visible = !form.cursor_visible;
    if (!band_.known) {
        band_.forget();
        band_.rect = caret_strip();
        band_.known = true;
    }
    damage_.add(band_.rect);
}

bool Scene::only_the_caret_changed() const noexcept {
    const auto rects = damage_.rects();
    return band_.known && !damage_.whole() && rects.size() == 1 && rects.front() == band_.rect;
}

void Scene::show(GreeterWindow& window) {
    if (damage_.empty()) return;
    if (only_the_caret_changed()) {
        show_caret(window);
        return;
    }
    const bool whole = damage_.whole();
    window.wait_for_upload();
    draw(damage_.rects(), 1.0);
    window.put_damage(frame_, damage_);
    damage_.clear();
    // The frame now holds the current state everywhere: its caret strip is one of the two
    // phases the next blinks alternate.
    band_.forget();
    if (whole) {
        band_.rect = caret_strip();
        band_.known = true;
        band_.looks[widgets_.form.cursor_visible] = frame_.read_rect(band_.rect);
    }
}

void Scene::show_caret(GreeterWindow& window) {
    std::vector<std::uint32_t>& look = band_.looks[widgets_.form.cursor_visible];
    window.wait_for_upload();
    if (look.empty()) {
        draw(damage_.rects(), 1.0);
        look = frame_.read_rect(band_.rect);
    } else {
        frame_.write_rect(band_.rect, look);
    }
    window.put_region(frame_, band_.rect);
    damage_.clear();
}

void Scene::show_faded(GreeterWindow& window, double alpha) {
    band_.forget();
    const PixelRect whole = damage_.frame();
    window.wait_for_upload();
    draw({&whole, 1}, alpha);
    window.put_image(frame_);
    damage_.clear();
}

namespace {

// The rows the rectangles span, each band across the frame's whole width, merged where they
// meet. A clip that cuts a path sideways makes cairo split the path's edges at the clip's
// sides, and the split edges rasterize a little differently: a rounded box's border cut
// anywhere along its width comes out a level lighter or darker at the ends of its corners. A
// clip across whole rows leaves every edge as a full redraw has it, so a rectangle drawn
// within such a band shows exactly what a full redraw shows there.
std::vector<PixelRect> whole_rows(std::span<const PixelRect> rects, int frame_width) {
    std::vector<PixelRect> rows;
    rows.reserve(rects.size());
    for (const PixelRect& rect : rects) {
        if (!rect.empty()) rows.push_back({0, rect.y, frame_width, rect.height});
    }
    std::sort(rows.begin(), rows.end(),
              [](const PixelRect& a, const PixelRect& b) { return a.y < b.y; });
    std::vector<PixelRect> merged;
    for (const PixelRect& band : rows) {
        if (!merged.empty() && band.y <= merged.back().bottom()) {
            PixelRect& last = merged.back();
            last.height = static_cast<int>(std::max(last.bottom(), band.bottom()) - last.y);
        } else {
            merged.push_back(band);
        }
    }
    return merged;
}

}  // namespace

void Scene::draw(std::span<const PixelRect> rects, double alpha) {
    const CairoPtr owned = frame_.context();
    cairo_t* cr = owned.get();
    Widgets& w = widgets_;
    PangoContext* text = text_;
    const Theme& theme = theme_;
    const bool whole = rects.size() == 1 && rects.front() == damage_.frame();

    // Bounds of what each widget may ink, so that a small redraw (the caret's blink) skips
    // the widgets it cannot touch. Labels and names may run wider than their boxes, so the
    // row-like widgets reach over the whole width.
    const double frame_width = frame_.width();
    const Rect form_bounds = w.form.ink_rows(text, theme, frame_width);
    const Rect users_bounds{0, w.users.y - 8, frame_width, w.users.item_size + 72};
    const Rect selector = w.sessions.open ? w.sessions.list() : w.sessions.box();
    const Rect sessions_bounds{0, selector.y - 8, frame_width,
                               w.sessions.box().y + w.sessions.height - selector.y + 16};
    Rect power_bounds{};
    if (!w.power.buttons.empty()) {
        double left = w.power.buttons.front().x, right = left, top = w.power.buttons.front().y;
        for (const PowerButton& b : w.power.buttons) {
            left = std::min(left, b.x);
            right = std::max(right, b.x + b.size);
            top = std::min(top, b.y);
        }
        // The tooltip stands above the buttons and may be wider than one.
        power_bounds = {left - 120, top - 80, right - left + 240, PowerButton::kSize + 80};
    }

    for (const PixelRect& rect : whole_rows(rects, frame_.width())) {
        cairo_save(cr);
        cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
        cairo_clip(cr);
        render_to_cairo(cr, background_);
        const auto touches = [&](const Rect& bounds) {
            return whole || !PixelRect::covering(bounds).intersected(rect).empty();
        };
        std::vector<DrawWidgets> layers;
        if (touches(users_bounds)) {
            layers.emplace_back([&](cairo_t* c) { w.users.render(c, text, theme); });
        }
        if (touches(form_bounds)) {
            layers.emplace_back([&](cairo_t* c) { w.form.render(c, text, theme); });
        }
        if (touches(sessions_bounds)) {
            layers.emplace_back([&](cairo_t* c) { w.sessions.render(c, text, theme); });
        }
        if (touches(power_bounds)) {
            layers.emplace_back([&](cairo_t* c) {
                w.power.render(c);
                if (const PowerButton* b = w.power.first_hovered()) {
                    render_tooltip(c, text, theme, b->kind, b->x + b->size / 2, b->y);
                }
            });
        }
        render_with_fade(cr, alpha, layers);
        cairo_restore(cr);
    }
}

}  // namespace kelpdm::greeter
