// The greeter's resolved look: colours, font and panel radius, built once at start-up from the
// [theme] section and the accessibility switches, then only read by the widgets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelpdm::greeter {

// Straight (not premultiplied) red, green, blue and alpha as handed to cairo_set_source_rgba.
// Values are not clamped: whatever a colour text says reaches the drawing unchanged.
struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 1.0;

    // "#RRGGBB", "#RRGGBBAA", "rgb(r, g, b)" or "rgba(r, g, b, a)"; none for anything else.
    static std::optional<Color> parse(std::string_view text);

    friend bool operator==(const Color&, const Color&) = default;
};

struct Theme;

// The [theme] section as written: every key optional, colours still as text.
struct ThemeConfig {
    std::optional<std::string> panel_background;
    std::optional<std::string> background_overlay;
    std::optional<std::string> text_primary;
    std::optional<std::string> text_secondary;
    std::optional<std::string> text_error;
    std::optional<std::string> text_info;
    std::optional<std::string> accent;
    std::optional<std::string> font_family;
    std::optional<std::int32_t> font_size_normal;
    std::optional<std::int32_t> font_size_large;
    std::optional<std::int32_t> font_size_title;
    std::optional<double> corner_radius;

    // Never fails: a colour text that does not parse leaves its slot at the mode's default.
    Theme into_theme(bool high_contrast, bool large_text) &&;

    // ThemeConfig { panel_background: None, ..., corner_radius: Some(8.0) }
    std::string log_form() const;

    friend bool operator==(const ThemeConfig&, const ThemeConfig&) = default;
};

// Default-constructed, a Theme is the built-in look without high contrast or large text.
struct Theme {
    std::string font_family = "Sans";
    Color panel_background{0.1, 0.1, 0.1, 0.85};
    Color background_overlay{0.0, 0.0, 0.0, 0.0};
    Color text_primary{1.0, 1.0, 1.0, 1.0};
    Color text_secondary{0.8, 0.8, 0.8, 1.0};
    Color text_error{1.0, 0.3, 0.3, 1.0};
    Color text_info{0.7, 0.7, 0.7, 1.0};
    Color accent{0.2, 0.5, 0.8, 1.0};
    Color accent_light{0.3, 0.6, 0.9, 1.0};
    Color input_background{0.25, 0.25, 0.25, 1.0};
    Color input_background_focused{0.2, 0.4, 0.6, 1.0};
    Color input_border_focused{0.3, 0.6, 0.9, 1.0};
    Color button_background{0.2, 0.5, 0.8, 1.0};
    Color button_background_busy{0.3, 0.3, 0.3, 1.0};
    double corner_radius = 16.0;
    std::int32_t font_size_normal = 14;
    std::int32_t font_size_large = 18;
    std::int32_t font_size_title = 24;

    // The look with high contrast on, before anything configured is applied.
    static Theme high_contrast_defaults();

    friend bool operator==(const Theme&, const Theme&) = default;
};

}  // namespace kelpdm::greeter
