// What the loop shows, kept in the frame and on the window: the background with the widgets
// over it, redrawn and uploaded only where something changed.
#pragma once

#include <pango/pango.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "render.hpp"

namespace kelpdm::greeter {

class BackgroundSurface;
class GreeterWindow;
struct Theme;
struct Widgets;

class Scene {
  public:
    // Draws into `frame`; everything it is given is owned by the caller and outlives it.
    Scene(Renderer& frame, const BackgroundSurface& background, Widgets& widgets,
          const Theme& theme, PangoContext* text) noexcept;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Something shown changed, or the window was exposed: the next show draws everything.
    void invalidate() noexcept;
    // Flips the caret's blink phase: only the caret's strip changes. Once both phases of the
    // strip have been drawn for the current state, showing a blink is a copy of the other
    // phase into the frame and one small upload, with no drawing at all.
    void blink();
    bool pending() const noexcept { return !damage_.empty(); }

    // Draws what changed into the frame and uploads it; nothing when nothing changed.
    void show(GreeterWindow& window);
    // A frame of the fade: everything, the widgets at `alpha`.
    void show_faded(GreeterWindow& window, double alpha);

    // The background and the widgets at `alpha` over at least the rectangles: each is drawn
    // across the frame's whole width of its rows, which are clipped on their own, so that
    // every pixel drawn is the full redraw's. The rest of those rows is redrawn unchanged.
    void draw(std::span<const PixelRect> rects, double alpha);

  private:
    // The caret's strip in both blink phases, for the state shown since the last change.
    struct CaretBand {
        bool known = false;  // `rect` is the current state's strip
        PixelRect rect;
        std::array<std::vector<std::uint32_t>, 2> looks;  // by cursor_visible; empty: not drawn

        void forget() noexcept {
            known = false;
            for (auto& look : looks) look.clear();
        }
    };

    PixelRect caret_strip() const;
    bool only_the_caret_changed() const noexcept;
    void show_caret(GreeterWindow& window);

    Renderer& frame_;
    const BackgroundSurface& background_;
    Widgets& widgets_;
    const Theme& theme_;
    PangoContext* text_;
    Damage damage_;
    CaretBand band_;
};

}  // namespace kelpdm::greeter
