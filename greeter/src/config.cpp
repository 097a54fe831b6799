/*
 * Turns the greeter's TOML configuration into a GreeterConfig. load takes the first candidate file
 * whose status can be read, reads its text and hands it to parse, which fills each known table
 * into its struct through a key list. Tables the document lacks keep the struct's defaults. The
 * kelpbg fallback picture is looked up among the candidate pictures only when the file names none.
 * Read and parse failures come back as kelpdm::Error carrying the quoted path, and the other
 * methods derive the theme, the fade and a log line from a finished config.
 */
#include "config.hpp"

#include <sys/stat.h>

#include <optional>

#include <kelpdm/error.hpp>
#include <kelpdm/log.hpp>
#include <kelpdm/logform.hpp>

#include "toml_records.hpp"

namespace kelpdm::greeter {
namespace {

using namespace toml_records;

constexpr std::string_view kTarget = "kelpdm_greeter::config";

// Only tests that stat succeeds, not that the file can be opened for reading, so a file whose
// status is visible but whose content is not is still chosen here.
bool status_readable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Each entry ties a key of the [visual] table to the VisualConfig member that assign writes it
// into; the other key tables below work the same way for their sections.
constexpr Key<VisualConfig> kVisualKeys[] = {
    {"blur_radius", assign<&VisualConfig::blur_radius>},
    {"brightness", assign<&VisualConfig::brightness>},
    {"corner_radius", assign<&VisualConfig::corner_radius>},
    {"fade_duration_ms", assign<&VisualConfig::fade_duration_ms>},
};

// `fallback` stays unset while reading, so the fallback pictures are looked at only when the
// file does not name one.
struct KelpbgSection {
    bool enabled = true;
    std::optional<std::string> fallback;
};

constexpr Key<KelpbgSection> kKelpbgKeys[] = {
    {"enabled", assign<&KelpbgSection::enabled>},
    {"fallback", assign<&KelpbgSection::fallback>},
};

constexpr Key<ThemeConfig> kThemeKeys[] = {
    {"panel_background", assign<&ThemeConfig::panel_background>},
    {"background_overlay", assign<&ThemeConfig::background_overlay>},
    {"text_primary", assign<&ThemeConfig::text_primary>},
    {"text_secondary", assign<&ThemeConfig::text_secondary>},
    {"text_error", assign<&ThemeConfig::text_error>},
    {"text_info", assign<&ThemeConfig::text_info>},
    {"accent", assign<&ThemeConfig::accent>},
    {"font_family", assign<&ThemeConfig::font_family>},
    {"font_size_normal", assign<&ThemeConfig::font_size_normal>},
    {"font_size_large", assign<&ThemeConfig::font_size_large>},
    {"font_size_title", assign<&ThemeConfig::font_size_title>},
    {"corner_radius", assign<&ThemeConfig::corner_radius>},
};

constexpr Key<AccessibilityConfig> kAccessibilityKeys[] = {
    {"high_contrast", assign<&AccessibilityConfig::high_contrast>},
    {"large_text", assign<&AccessibilityConfig::large_text>},
    {"reduce_motion", assign<&AccessibilityConfig::reduce_motion>},
};

GreeterConfig map_document(const toml::table& document,
                           const std::vector<std::string>& fallback_pictures) {
    GreeterConfig config;
    if (const auto* node = document.get("visual"))
        config.visual = read_section(*node, "visual", "VisualConfig", kVisualKeys);
    // Read into a local KelpbgSection rather than config.kelpbg, because only its optional
    // fallback can tell a key that was left out from one that was given.
    KelpbgSection kelpbg;
    if (const auto* node = document.get("kelpbg"))
        kelpbg = read_section(*node, "kelpbg", "KelpbgIntegration", kKelpbgKeys);
    if (const auto* node = document.get("theme"))
        config.theme = read_section(*node, "theme", "ThemeConfig", kThemeKeys);
    if (const auto* node = document.get("accessibility"))
        config.accessibility =
            read_section(*node, "accessibility", "AccessibilityConfig", kAccessibilityKeys);
    config.kelpbg.enabled = kelpbg.enabled;
    // An explicit value wins even when empty: fallback = "" keeps the empty string and never
    // consults the candidate pictures.
    config.kelpbg.fallback =
        kelpbg.fallback ? std::move(*kelpbg.fallback) : default_fallback(fallback_pictures);
    return config;
}

}  // namespace

std::string default_fallback(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates)
        if (status_readable(candidate)) return candidate;
    // With no readable candidate the last one is returned anyway, e.g. both default pictures
    // missing gives "/usr/share/kelpdm/backgrounds/default.jpg"; an empty list gives an empty
    // string.
    return candidates.empty() ? std::string() : candidates.back();
}

GreeterConfig GreeterConfig::defaults(const ConfigLocations& where) {
    GreeterConfig config;
    config.kelpbg.fallback = default_fallback(where.fallback_pictures);
    return config;
}

GreeterConfig GreeterConfig::parse(std::string_view text,
                                   const std::vector<std::string>& fallback_pictures) {
    return map_document(parse_document(text), fallback_pictures);
}

GreeterConfig GreeterConfig::load(const ConfigLocations& where) {
    // Points into where.config_files, which outlives this call, so no copy of the name is needed.
    const std::string* chosen = nullptr;
    for (const auto& candidate : where.config_files) {
        if (status_readable(candidate)) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) {
        log::debug(kTarget, "No config file found, using defaults");
        return defaults(where);
    }
    // Quoted once and shared by both error contexts and the success log.
    const std::string quoted = logform::quoted(*chosen);
    std::string text =
        with_context("Failed to read config from " + quoted, [&] { return read_text(*chosen); });
    // parse builds a fresh GreeterConfig, so a failure here discards everything read from the file
    // and no partly filled config escapes.
    GreeterConfig config = with_context("Failed to parse config from " + quoted,
                                        [&] { return parse(text, where.fallback_pictures); });
    log::info(kTarget, "Loaded greeter config from " + quoted);
    return config;
}

Theme GreeterConfig::build_theme() const {
    // into_theme consumes its object, so it runs on a copy to keep this const method from changing
    // theme.
    ThemeConfig copy = theme;
    return std::move(copy).into_theme(accessibility.high_contrast, accessibility.large_text);
}

std::uint64_t GreeterConfig::effective_fade_duration_ms() const {
    // reduce_motion overrides the configured value: a fade_duration_ms of 200 with reduce_motion
    // set yields 0.
    return accessibility.reduce_motion ? 0 : visual.fade_duration_ms;
}

std::string GreeterConfig::log_form() const {
    using logform::Record;
    // Floats and the double are formatted by their own logform helpers so each prints at its own
    // precision; the theme supplies its own form below.
    std::string visual_form =
        Record("VisualConfig")
            .field("blur_radius", logform::float32(visual.blur_radius))
            .field("brightness", logform::float32(visual.brightness))
            .field("corner_radius", logform::float64(visual.corner_radius))
            .field("fade_duration_ms", std::to_string(visual.fade_duration_ms))
            .str();
    std::string kelpbg_form = Record("KelpbgIntegration")
                                  .field("enabled", logform::boolean(kelpbg.enabled))
                                  .field("fallback", logform::quoted(kelpbg.fallback))
                                  .str();
    std::string accessibility_form =
        Record("AccessibilityConfig")
            .field("high_contrast", logform::boolean(accessibility.high_contrast))
            .field("large_text", logform::boolean(accessibility.large_text))
            .field("reduce_motion", logform::boolean(accessibility.reduce_motion))
            .str();
    return Record("GreeterConfig")
        .field("visual", visual_form)
        .field("kelpbg", kelpbg_form)
        .field("theme", theme.log_form())
        .field("accessibility", accessibility_form)
        .str();
}

}  // namespace kelpdm::greeter
