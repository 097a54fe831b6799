// What the loop shows, kept in the frame and on the window: the background with the widgets
// over it, redrawn and uploaded only where something changed.
#pragma once

#include <pango/pango.h>

#include <span>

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
    // Flips the caret's blink phase: only the caret's strip changes.
    void blink();
    bool pending() const noexcept { return !damage_.empty(); }

    // Draws what changed into the frame and uploads it; nothing when nothing changed.
    void show(GreeterWindow& window);
    // A frame of the fade: everything, the widgets at `alpha`.
    void show_faded(GreeterWindow& window, double alpha);

    // The background and the widgets at `alpha`, each rectangle clipped on its own.
    void draw(std::span<const PixelRect> rects, double alpha);

  private:
    Renderer& frame_;
    const BackgroundSurface& background_;
    Widgets& widgets_;
    const Theme& theme_;
    PangoContext* text_;
    Damage damage_;
};

}  // namespace kelpdm::greeter
