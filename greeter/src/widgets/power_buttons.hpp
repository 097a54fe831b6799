// The three power buttons in the primary monitor's bottom-right corner.
#pragma once

#include <cairo.h>

#include <optional>
#include <string_view>
#include <vector>

#include "widgets/common.hpp"

namespace kelpdm::greeter {

struct Color;

enum class PowerButtonKind { Shutdown = 0, Reboot = 1, Suspend = 2 };

// The label shown in the button's tooltip.
std::string_view tooltip_text(PowerButtonKind kind);
// The opaque icon colour of a hovered button.
Color hover_icon_color(PowerButtonKind kind);

struct PowerButton {
    static constexpr double kSize = 48.0;
    static constexpr double kCornerRadius = 12.0;

    double x = 0.0;
    double y = 0.0;
    double size = kSize;
    PowerButtonKind kind = PowerButtonKind::Shutdown;
    bool hovered = false;

    Rect area() const { return {x, y, size, size}; }
    bool contains(double px, double py) const { return area().contains(px, py); }
};

class PowerButtons {
  public:
    static constexpr double kMargin = 24.0;  // to the monitor's right and bottom edges
    static constexpr double kGap = 12.0;

    std::vector<PowerButton> buttons;

    // Suspend, Reboot, Shutdown from left to right, in that list order, along the bottom
    // right of the monitor (mx, my, mw, mh).
    static PowerButtons place(double mx, double my, double mw, double mh);

    // Only a failed background fill throws kelpdm::Error.
    void render(cairo_t* cr) const;
    // The first button whose square holds the point (edges inclusive), if any.
    std::optional<PowerButtonKind> handle_click(double px, double py) const;
    // Each button is hovered exactly when the point lies in its square.
    void update_hover(double px, double py);
    // The first hovered button in list order: the one whose tooltip shows.
    const PowerButton* first_hovered() const;
};

}  // namespace kelpdm::greeter
