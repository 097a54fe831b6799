// The greeter's own configuration file: read once at start-up, all or nothing, and only read
// afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "theme.hpp"

namespace kelpdm::greeter {

// Where the configuration and the fallback wallpaper are looked for, first match wins. The
// programs use the defaults; tests point them at fixtures.
struct ConfigLocations {
    std::vector<std::string> config_files{"/etc/kelpdm/greeter.toml",
                                          "/usr/share/kelpdm/greeter.toml"};
    std::vector<std::string> fallback_pictures{"/usr/share/backgrounds/default.png",
                                               "/usr/share/kelpdm/backgrounds/default.jpg"};
};

// The first candidate whose file status can be read; the last candidate when none exists.
std::string default_fallback(
    const std::vector<std::string>& candidates = ConfigLocations{}.fallback_pictures);

struct VisualConfig {
    float blur_radius = 25.0f;
    float brightness = 0.6f;
    double corner_radius = 16.0;  // kept for the log only; the panel radius comes from [theme]
    std::uint64_t fade_duration_ms = 200;

    friend bool operator==(const VisualConfig&, const VisualConfig&) = default;
};

struct KelpbgIntegration {
    bool enabled = true;
    std::string fallback;  // default_fallback() unless configured

    friend bool operator==(const KelpbgIntegration&, const KelpbgIntegration&) = default;
};

struct AccessibilityConfig {
    bool high_contrast = false;
    bool large_text = false;
    bool reduce_motion = false;

    friend bool operator==(const AccessibilityConfig&, const AccessibilityConfig&) = default;
};

struct GreeterConfig {
    VisualConfig visual;
    KelpbgIntegration kelpbg;
    ThemeConfig theme;
    AccessibilityConfig accessibility;

    // Every section at its defaults, `fallback` computed now.
    static GreeterConfig defaults(const ConfigLocations& where = {});

    // Reads the first existing configuration file. Throws kelpdm::Error "Failed to read config
    // from \"path\"" or "Failed to parse config from \"path\""; the caller then uses
    // defaults() without any message, so one bad value never leaves a half-read file in use.
    static GreeterConfig load(const ConfigLocations& where = {});

    // The TOML text itself; throws kelpdm::Error with the TOML reader's message.
    static GreeterConfig parse(
        std::string_view text,
        const std::vector<std::string>& fallback_pictures = ConfigLocations{}.fallback_pictures);

    // The theme from a copy of [theme] with the accessibility switches; *this is unchanged.
    Theme build_theme() const;

    // The fade after an accepted session, 0 when motion is to be reduced.
    std::uint64_t effective_fade_duration_ms() const;

    // GreeterConfig { visual: VisualConfig { blur_radius: 25.0, ... }, ... }
    std::string log_form() const;

    friend bool operator==(const GreeterConfig&, const GreeterConfig&) = default;
};

}  // namespace kelpdm::greeter
