/*
 * Turns the daemon's configuration text into a Config. The text must be valid UTF-8 and parse as
 * TOML; then each of the three sections is read through a table of field definitions that ties key
 * names to members and reads each value with strict per-type rules. Absent sections and keys keep
 * their defaults, and unknown keys are skipped. Every error carries the document text in a Where,
 * so that a wrong value is reported like a parse error: position, the offending line with a caret
 * under it, then the problem. The log_form overloads render the result for log lines.
 */
#include "config.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "kelpdm/error.hpp"
#include "kelpdm/file.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/logform.hpp"
#include "kelpdm/utf8.hpp"

namespace kelpdmd {

namespace config {

std::string default_session() {
    return "kelp";
}
std::filesystem::path default_greeter() {
    return "/usr/bin/kelpdm-greeter";
}
std::string default_display() {
    return ":0";
}
std::filesystem::path default_fallback_wallpaper() {
    return "/usr/share/kelpdm/backgrounds/default.jpg";
}

}  // namespace config

namespace {

// Used only for the INFO line logged when the file is missing.
constexpr std::string_view kTarget = "kelpdmd::config";

// Where a value sits, for error texts: its position in the document when the reader knows
// it, else the path of keys that leads to it.
struct Where {
    std::string_view text;  // the whole document
    std::string key_path;

    // Builds dotted key paths for errors that have no position: from the root's empty path
    // "general" stays "general", and from there "vt" gives "general.vt".
    Where child(std::string_view key) const {
        return {text, key_path.empty() ? std::string(key) : key_path + "." + std::string(key)};
    }
};

std::string_view line_of(std::string_view text, std::size_t line_number) {
    std::size_t start = 0;
    for (std::size_t line = 1; line < line_number; ++line) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto line = text.substr(start, text.find('\n', start) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The reader's usual report: position, the offending line with a caret, then what is wrong.
std::string located(std::string_view text, const toml::source_position& at, std::string_view what) {
    std::string number = std::to_string(at.line);
    std::string gutter(number.size(), ' ');
    // Columns count from 1, so column 5 puts four spaces before the caret. A column of 0 would
    // wrap around if 1 were subtracted, so it puts the caret at the start instead.
    std::size_t caret = at.column > 0 ? at.column - 1 : 0;
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}",
                       at.line, at.column, gutter, number, line_of(text, at.line), gutter,
                       std::string(caret, ' '), what);
}

// A begin line of 0 means the node has no source position, so the error falls back to the key
// path, such as "greeter.blur_radius".
[[noreturn]] void fail_at(const toml::node& node, const Where& where, std::string_view what) {
    const auto& begin = node.source().begin;
    if (begin.line > 0)
        throw kelpdm::Error(kelpdm::ErrorKind::InvalidData, located(where.text, begin, what));
    throw kelpdm::Error(kelpdm::ErrorKind::InvalidData,
                        fmt::format("TOML parse error for key `{}`\n{}", where.key_path, what));
}

// Names the offending value in the error text. Whatever is not an integer, float, boolean, string,
// table or array is a date, time or date-time, and all three are named "datetime".
std::string found(const toml::node& node) {
    if (auto v = node.as_integer()) return fmt::format("integer `{}`", v->get());
    if (auto v = node.as_floating_point()) {
        return fmt::format("floating point `{}`", kelpdm::logform::float64(v->get()));
    }
    if (auto v = node.as_boolean()) return fmt::format("boolean `{}`", v->get());
    if (auto v = node.as_string())
        return fmt::format("string {}", kelpdm::logform::quoted(v->get()));
    if (node.is_table()) return "map";
    if (node.is_array()) return "sequence";
    // Tables and arrays are shown only as "map" and "sequence", not by their content.
    return "datetime";
}

[[noreturn]] void wrong_type(const toml::node& node, const Where& where,
                             std::string_view expected) {
    fail_at(node, where, fmt::format("invalid type: {}, expected {}", found(node), expected));
}

[[noreturn]] void out_of_range(const toml::node& node, const Where& where,
                               std::string_view expected) {
    fail_at(node, where, fmt::format("invalid value: {}, expected {}", found(node), expected));
}

// One value, read with the exact rules of its field's type.
template <class T>
T read_value(const toml::node& node, const Where& where);

template <>
std::string read_value<std::string>(const toml::node& node, const Where& where) {
    // A string value is taken as it stands; anything else is a type error.
    if (auto v = node.as_string()) return v->get();
    wrong_type(node, where, "a string");
}

template <>
std::filesystem::path read_value<std::filesystem::path>(const toml::node& node,
                                                        const Where& where) {
    if (auto v = node.as_string()) return std::filesystem::path(v->get());
    wrong_type(node, where, "path string");
}

template <>
bool read_value<bool>(const toml::node& node, const Where& where) {
    if (auto v = node.as_boolean()) return v->get();
    wrong_type(node, where, "a boolean");
}

template <class U>
U read_unsigned(const toml::node& node, const Where& where, std::string_view name) {
    // value_exact refuses floats: 2.0 is not the integer 2 here.
    auto v = node.is_integer() ? node.value_exact<std::int64_t>() : std::nullopt;
    if (!v) wrong_type(node, where, name);
    // A negative value is refused before the cast to unsigned, so -1 cannot wrap to a huge count.
    // For u32, -1 and 4294967296 both give "invalid value: integer ..., expected u32". For u64 the
    // upper check can never fail, because every non-negative int64 fits.
    if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<U>::max()) {
        out_of_range(node, where, name);
    }
    return static_cast<U>(*v);
}

template <>
std::uint32_t read_value<std::uint32_t>(const toml::node& node, const Where& where) {
    return read_unsigned<std::uint32_t>(node, where, "u32");
}

template <>
std::uint64_t read_value<std::uint64_t>(const toml::node& node, const Where& where) {
    return read_unsigned<std::uint64_t>(node, where, "u64");
}

// The nearest 32-bit float; beyond the largest finite one only from halfway to the next power
// of two on, which a plain cast leaves undefined.
float nearest_float(double value) {
    // NaN, the infinities and every value within float range go through the plain cast.
    if (!std::isfinite(value) || std::fabs(value) <= FLT_MAX) return static_cast<float>(value);
    // FLT_MAX's spacing to the next float is 2^104, so halfway to it is FLT_MAX + 2^103, about
    // 3.40282357e38. At or beyond that point round-to-nearest gives infinity, so 3.5e38 gives
    // infinity and 3.4028235e38 gives FLT_MAX. The sign is restored afterwards.
    const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    float limit = std::fabs(value) >= halfway ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return std::signbit(value) ? -limit : limit;
}

template <>
float read_value<float>(const toml::node& node, const Where& where) {
    if (auto v = node.as_floating_point()) return nearest_float(v->get());
    // An integer is accepted where a float is expected: blur_brightness = 1 reads as 1.0f, and a
    // very large integer is rounded by the conversion.
    if (auto v = node.as_integer()) return static_cast<float>(v->get());
    wrong_type(node, where, "f32");
}

// How one key of a section is read into its record.
template <class R>
struct FieldDef {
    std::string_view name;
    // Receives the field's own key path, so its errors name the key and not the section.
    std::function<void(R&, const toml::node&, const Where&)> read;
};

template <class R, class T>
FieldDef<R> field(std::string_view name, T R::*member) {
    return {name, [member](R& record, const toml::node& node, const Where& where) {
                record.*member = read_value<T>(node, where);
            }};
}

template <class R>
struct SectionDef {
    std::string_view struct_name;  // what a value of the wrong kind was expected to be
    std::vector<FieldDef<R>> fields;
};

template <class R>
R read_table(const toml::table& table, const SectionDef<R>& def, const Where& where) {
    // The record starts from its defaults, so a key that is absent simply leaves its default value
    // in place.
    R record;
    for (const auto& f : def.fields) {
        // Keys match exactly; anything else in the table is not ours and is skipped.
        if (const toml::node* node = table.get(f.name)) f.read(record, *node, where.child(f.name));
    }
    return record;
}

// An array gives the keys' values in declaration order; missing ones keep their defaults
// and extra elements are ignored.
template <class R>
R read_array(const toml::array& array, const SectionDef<R>& def, const Where& where) {
    R record;
    // For general, the array ["gnome", "/opt/g"] sets default_session and greeter; vt and display
    // keep their defaults.
    for (std::size_t i = 0; i < def.fields.size() && i < array.size(); ++i) {
        def.fields[i].read(record, array[i], where.child(def.fields[i].name));
    }
    return record;
}

template <class R>
R read_section(const toml::node* node, const SectionDef<R>& def, const Where& where) {
    // An absent section gives a record holding all defaults.
    if (!node) return R{};
    if (auto table = node->as_table()) return read_table(*table, def, where);
    if (auto array = node->as_array()) return read_array(*array, def, where);
    // A date-time reads as a table without any of our keys.
    if (node->is_date() || node->is_time() || node->is_date_time()) return R{};
    // A string, number or boolean in place of a section throws, for example "invalid type: integer
    // `3`, expected struct GeneralConfig".
    wrong_type(*node, where, def.struct_name);
}

const SectionDef<GeneralConfig>& general_def() {
    // Built once and shared by all later calls. The order of the entries is the order read_array
    // uses, so reordering them changes how array sections map onto fields.
    static const SectionDef<GeneralConfig> def{
        "struct GeneralConfig",
        {field("default_session", &GeneralConfig::default_session),
         field("greeter", &GeneralConfig::greeter), field("vt", &GeneralConfig::vt),
         field("display", &GeneralConfig::display)}};
    return def;
}

const SectionDef<GreeterConfig>& greeter_def() {
    static const SectionDef<GreeterConfig> def{
        "struct GreeterConfig",
        {field("blur_radius", &GreeterConfig::blur_radius),
         field("blur_brightness", &GreeterConfig::blur_brightness),
         field("show_power_buttons", &GreeterConfig::show_power_buttons),
         field("show_session_selector", &GreeterConfig::show_session_selector),
         field("use_kelpbg_wallpaper", &GreeterConfig::use_kelpbg_wallpaper),
         field("fallback_wallpaper", &GreeterConfig::fallback_wallpaper)}};
    return def;
}

const SectionDef<SecurityConfig>& security_def() {
    static const SectionDef<SecurityConfig> def{
        "struct SecurityConfig",
        {field("allow_empty_password", &SecurityConfig::allow_empty_password),
         field("lockout_attempts", &SecurityConfig::lockout_attempts),
         field("lockout_duration", &SecurityConfig::lockout_duration)}};
    return def;
}

toml::table parse_document(std::string_view text) {
    try {
        // The parser's own error is converted into the same caret report, so syntax errors and
        // type errors read alike.
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        throw kelpdm::Error(kelpdm::ErrorKind::InvalidData,
                            located(text, e.source().begin, e.description()));
    }
}

std::string path_text(const std::filesystem::path& path) {
    // Paths are quoted like strings, using their native string form.
    return kelpdm::logform::quoted(path.string());
}

}  // namespace

Config Config::load(const std::filesystem::path& path) {
    return load_from(path);
}

Config Config::load_from(const std::filesystem::path& path) {
    struct stat st;
    // Any stat failure, not only a missing entry, is treated as "not found" and gives the
    // defaults.
    if (::stat(path.c_str(), &st) != 0) {
        kelpdm::log::info(
            kTarget, fmt::format("Config file not found at {}, using defaults", path.string()));
        return Config{};
    }
    // Read errors propagate as they are, and the error texts do not name the file.
    return parse(kelpdm::read_file(path));
}

Config Config::parse(std::string_view text) {
    // Checked before parsing, so invalid bytes always give this one message rather than whatever
    // the parser would say.
    if (!kelpdm::is_utf8(text)) {
        throw kelpdm::Error(kelpdm::ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    }
    toml::table root = parse_document(text);
    Where where{text, ""};
    Config config;
    // The sections are read in this order and the first error thrown ends the parse, so when
    // several sections are wrong only the error from the first of them is reported.
    config.general = read_section(root.get("general"), general_def(), where.child("general"));
    config.greeter = read_section(root.get("greeter"), greeter_def(), where.child("greeter"));
    config.security = read_section(root.get("security"), security_def(), where.child("security"));
    return config;
}

std::string log_form(const GeneralConfig& general) {
    namespace lf = kelpdm::logform;
    // Strings and paths are quoted and integers are written bare. The float and booleans go
    // through logform's helpers so that they share its format.
    return lf::Record("GeneralConfig")
        .field("default_session", lf::quoted(general.default_session))
        .field("greeter", path_text(general.greeter))
        .field("vt", std::to_string(general.vt))
        .field("display", lf::quoted(general.display))
        .str();
}

std::string log_form(const GreeterConfig& greeter) {
    namespace lf = kelpdm::logform;
    return lf::Record("GreeterConfig")
        .field("blur_radius", std::to_string(greeter.blur_radius))
        .field("blur_brightness", lf::float32(greeter.blur_brightness))
        .field("show_power_buttons", lf::boolean(greeter.show_power_buttons))
        .field("show_session_selector", lf::boolean(greeter.show_session_selector))
        .field("use_kelpbg_wallpaper", lf::boolean(greeter.use_kelpbg_wallpaper))
        .field("fallback_wallpaper", path_text(greeter.fallback_wallpaper))
        .str();
}

std::string log_form(const SecurityConfig& security) {
    namespace lf = kelpdm::logform;
    return lf::Record("SecurityConfig")
        .field("allow_empty_password", lf::boolean(security.allow_empty_password))
        .field("lockout_attempts", std::to_string(security.lockout_attempts))
        .field("lockout_duration", std::to_string(security.lockout_duration))
        .str();
}

std::string log_form(const Config& config) {
    // Each section's log form becomes a field value of the outer record, nested in place.
    return kelpdm::logform::Record("Config")
        .field("general", log_form(config.general))
        .field("greeter", log_form(config.greeter))
        .field("security", log_form(config.security))
        .str();
}

}  // namespace kelpdmd
