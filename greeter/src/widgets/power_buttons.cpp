/*
 * Lays out, draws and hit-tests the three power buttons. place() builds the list right to left
 * from the monitor's bottom-right corner. render() paints each rounded square in translucent
 * white, then its icon in the kind's hover colour or the idle grey. update_hover() must run on
 * pointer motion before render() and first_hovered() read the hovered flags.
 */
#include "widgets/power_buttons.hpp"

#include "icons.hpp"
#include "theme.hpp"

namespace kelpdm::greeter {

namespace {

constexpr double kIdleAlpha = 0.05;
constexpr double kHoverAlpha = 0.15;
constexpr Color kIdleIconColor{0.8, 0.8, 0.8, 0.9};

// The icon fills the middle half of the square: a 48-pixel button gets a 24-pixel icon inset 12
// pixels on each side.
void draw_icon(cairo_t* cr, const PowerButton& button) {
    const double left = button.x + button.size / 4;
    const double top = button.y + button.size / 4;
    const double side = button.size / 2;
    switch (button.kind) {
        case PowerButtonKind::Shutdown:
            draw_shutdown(cr, left, top, side);
            break;
        case PowerButtonKind::Reboot:
            draw_reboot(cr, left, top, side);
            break;
        case PowerButtonKind::Suspend:
            draw_suspend(cr, left, top, side);
            break;
    }
}

}  // namespace

std::string_view tooltip_text(PowerButtonKind kind) {
    switch (kind) {
        case PowerButtonKind::Shutdown:
            return "Shut Down";
        case PowerButtonKind::Reboot:
            return "Restart";
        case PowerButtonKind::Suspend:
            return "Sleep";
    }
    // Reached only for a value outside the three kinds, which gets an empty label.
    return {};
}

Color hover_icon_color(PowerButtonKind kind) {
    switch (kind) {
        case PowerButtonKind::Shutdown:
            return {1.0, 0.4, 0.4, 1.0};
        case PowerButtonKind::Reboot:
            return {0.4, 0.8, 1.0, 1.0};
        case PowerButtonKind::Suspend:
            return {0.9, 0.8, 0.4, 1.0};
    }
    // A value outside the three kinds falls back to the idle grey.
    return kIdleIconColor;
}

// Example on a 1920×1080 monitor at the origin: step is 60, top is 1080−24−48 = 1008 and rightmost
// is 1848. Suspend sits at x 1728, Reboot at 1788 and Shutdown at 1848.
PowerButtons PowerButtons::place(double mx, double my, double mw, double mh) {
    constexpr double step = PowerButton::kSize + kGap;
    const double top = my + mh - kMargin - PowerButton::kSize;
    const double rightmost = mx + mw - kMargin - PowerButton::kSize;
    PowerButtons result;
    result.buttons = {
        {rightmost - 2 * step, top, PowerButton::kSize, PowerButtonKind::Suspend},
        {rightmost - step, top, PowerButton::kSize, PowerButtonKind::Reboot},
        {rightmost, top, PowerButton::kSize, PowerButtonKind::Shutdown},
    };
    return result;
}

void PowerButtons::render(cairo_t* cr) const {
    for (const PowerButton& button : buttons) {
        rounded_rectangle(cr, button.area(), PowerButton::kCornerRadius);
        // A hovered button's background is three times as opaque as an idle one.
        cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, button.hovered ? kHoverAlpha : kIdleAlpha);
        fill_checked(cr);
        // The colour is set after the fill, so the icon and not the background takes it.
        set_source(cr, button.hovered ? hover_icon_color(button.kind) : kIdleIconColor);
        draw_icon(cr, button);
    }
}

std::optional<PowerButtonKind> PowerButtons::handle_click(double px, double py) const {
    for (const PowerButton& button : buttons) {
        if (button.contains(px, py)) return button.kind;
    }
    return std::nullopt;
}

void PowerButtons::update_hover(double px, double py) {
    for (PowerButton& button : buttons) button.hovered = button.contains(px, py);
}

const PowerButton* PowerButtons::first_hovered() const {
    for (const PowerButton& button : buttons) {
        if (button.hovered) return &button;
    }
    return nullptr;
}

}  // namespace kelpdm::greeter
