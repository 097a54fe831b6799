// The daemon's configuration file: three sections, every key optional with a default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelpdmd {

namespace config {

inline constexpr const char* kConfigPath = "/etc/kelpdm/config.toml";

std::string default_session();                       // "kelp"
std::filesystem::path default_greeter();             // "/usr/bin/kelpdm-greeter"
std::string default_display();                       // ":0"
std::filesystem::path default_fallback_wallpaper();  // "/usr/share/kelpdm/backgrounds/default.jpg"

}  // namespace config

// A default-constructed section holds every default of its keys.
struct GeneralConfig {
    std::string default_session = config::default_session();
    std::filesystem::path greeter = config::default_greeter();
    std::uint32_t vt = 0;  // 0 means terminal 1
    std::string display = config::default_display();

    bool operator==(const GeneralConfig&) const = default;
};

struct GreeterConfig {
    std::uint32_t blur_radius = 20;
    float blur_brightness = 0.7f;
    bool show_power_buttons = true;
    bool show_session_selector = true;
    bool use_kelpbg_wallpaper = true;
    std::filesystem::path fallback_wallpaper = config::default_fallback_wallpaper();

    bool operator==(const GreeterConfig&) const = default;
};

struct SecurityConfig {
    bool allow_empty_password = false;
    std::uint32_t lockout_attempts = 5;
    std::uint64_t lockout_duration = 300;

    bool operator==(const SecurityConfig&) const = default;
};

struct Config {
    GeneralConfig general;
    GreeterConfig greeter;
    SecurityConfig security;

    bool operator==(const Config&) const = default;

    // A missing file (its status cannot be read) gives all defaults and logs one INFO line;
    // a file that exists but cannot be read, is not UTF-8, is not TOML or holds a value of
    // the wrong type throws kelpdm::Error with the reader's text, which does not name the
    // file.
    static Config load(const std::filesystem::path& path = config::kConfigPath);
    static Config load_from(const std::filesystem::path& path);

    // The mapping alone, for text already in memory.
    static Config parse(std::string_view toml_text);
};

std::string log_form(const GeneralConfig& general);
std::string log_form(const GreeterConfig& greeter);
std::string log_form(const SecurityConfig& security);
std::string log_form(const Config& config);

}  // namespace kelpdmd
