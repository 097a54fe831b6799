#include "config.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <kelpdm/error.hpp>
#include <kelpdm/file.hpp>
#include <kelpdm/log.hpp>
#include <kelpdm/logform.hpp>
#include <kelpdm/utf8.hpp>

namespace kelpdm::greeter {
namespace {

constexpr std::string_view kTarget = "kelpdm_greeter::config";

bool status_readable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string& path) {
    std::string text = read_file(path);
    if (!is_utf8(text)) throw Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    return text;
}

// --- mapping the TOML document onto the records, with exact type rules ---

std::string position(const toml::node& node) {
    const auto& at = node.source().begin;
    if (!at) return {};
    return fmt::format(" at line {} column {}", at.line, at.column);
}

std::string kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        default:
            return "value";
    }
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view key,
                             std::string_view expected) {
    throw Error(ErrorKind::InvalidData,
                fmt::format("invalid type: {}, expected {} for key `{}`{}", kind_name(node),
                            expected, key, position(node)));
}

double read_float(const toml::node& node, std::string_view key) {
    if (auto integer = node.value_exact<std::int64_t>()) return static_cast<double>(*integer);
    if (auto number = node.value_exact<double>()) return *number;
    wrong_type(node, key, "a number");
}

void read(const toml::node& node, std::string_view key, double& out) {
    out = read_float(node, key);
}

// Rounded once, straight to 32 bits: going through a double first could round twice.
void read(const toml::node& node, std::string_view key, float& out) {
    if (auto integer = node.value_exact<std::int64_t>())
        out = static_cast<float>(*integer);
    else
        out = static_cast<float>(read_float(node, key));
}

void read(const toml::node& node, std::string_view key, std::uint64_t& out) {
    auto integer = node.value_exact<std::int64_t>();
    if (!integer || *integer < 0) wrong_type(node, key, "an unsigned integer");
    out = static_cast<std::uint64_t>(*integer);
}

void read(const toml::node& node, std::string_view key, std::int32_t& out) {
    auto integer = node.value_exact<std::int64_t>();
    if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
        *integer > std::numeric_limits<std::int32_t>::max())
        wrong_type(node, key, "an i32");
    out = static_cast<std::int32_t>(*integer);
}

void read(const toml::node& node, std::string_view key, bool& out) {
    auto value = node.value_exact<bool>();
    if (!value) wrong_type(node, key, "a boolean");
    out = *value;
}

void read(const toml::node& node, std::string_view key, std::string& out) {
    auto value = node.value_exact<std::string>();
    if (!value) wrong_type(node, key, "a string");
    out = std::move(*value);
}

template <class T>
void read(const toml::node& node, std::string_view key, std::optional<T>& out) {
    T value{};
    read(node, key, value);
    out = std::move(value);
}

// One key of a section: its name and where it lives in the record. Keys are listed in the
// record's declaration order, which is also the order of the array form.
template <class Record>
struct Key {
    std::string_view name;
    void (*assign)(const toml::node&, std::string_view, Record&);
};

template <class Member>
struct MemberOf;
template <class Record, class T>
struct MemberOf<T Record::*> {
    using type = Record;
};

template <auto member>
void assign(const toml::node& node, std::string_view key,
            typename MemberOf<decltype(member)>::type& record) {
    read(node, key, record.*member);
}

template <class Record, std::size_t N>
Record read_section(const toml::node& node, std::string_view section, std::string_view record_name,
                    const Key<Record> (&keys)[N]) {
    Record record;
    if (const auto* table = node.as_table()) {
        for (const auto& key : keys)
            if (const auto* value = table->get(key.name)) key.assign(*value, key.name, record);
    } else if (const auto* array = node.as_array()) {
        // Values beyond the last key are ignored unread.
        for (std::size_t i = 0; i < N && i < array->size(); ++i)
            keys[i].assign(*array->get(i), keys[i].name, record);
    } else {
        wrong_type(node, section, fmt::format("struct {}", record_name));
    }
    return record;
}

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

toml::table parse_document(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        throw Error(ErrorKind::InvalidData,
                    fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
    }
}

GreeterConfig map_document(const toml::table& document,
                           const std::vector<std::string>& fallback_pictures) {
    GreeterConfig config;
    if (const auto* node = document.get("visual"))
        config.visual = read_section(*node, "visual", "VisualConfig", kVisualKeys);
    KelpbgSection kelpbg;
    if (const auto* node = document.get("kelpbg"))
        kelpbg = read_section(*node, "kelpbg", "KelpbgIntegration", kKelpbgKeys);
    if (const auto* node = document.get("theme"))
        config.theme = read_section(*node, "theme", "ThemeConfig", kThemeKeys);
    if (const auto* node = document.get("accessibility"))
        config.accessibility =
            read_section(*node, "accessibility", "AccessibilityConfig", kAccessibilityKeys);
    config.kelpbg.enabled = kelpbg.enabled;
    config.kelpbg.fallback =
        kelpbg.fallback ? std::move(*kelpbg.fallback) : default_fallback(fallback_pictures);
    return config;
}

}  // namespace

std::string default_fallback(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates)
        if (status_readable(candidate)) return candidate;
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
    const std::string quoted = logform::quoted(*chosen);
    std::string text =
        with_context("Failed to read config from " + quoted, [&] { return read_text(*chosen); });
    GreeterConfig config = with_context("Failed to parse config from " + quoted,
                                        [&] { return parse(text, where.fallback_pictures); });
    log::info(kTarget, "Loaded greeter config from " + quoted);
    return config;
}

Theme GreeterConfig::build_theme() const {
    ThemeConfig copy = theme;
    return std::move(copy).into_theme(accessibility.high_contrast, accessibility.large_text);
}

std::uint64_t GreeterConfig::effective_fade_duration_ms() const {
    return accessibility.reduce_motion ? 0 : visual.fade_duration_ms;
}

std::string GreeterConfig::log_form() const {
    using logform::Record;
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
