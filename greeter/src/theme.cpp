/*
 * Turns the [theme] section's optional texts into a resolved Theme. Color::parse trims Unicode
 * white space at both ends, decoding UTF-8 so that a broken or overlong sequence is never taken
 * for a blank. It then reads either hex digits after any number of '#' or an rgb(/rgba( form whose
 * comma-separated decimals are read in the C locale. into_theme starts from the plain or
 * high-contrast defaults and lets each colour that parses replace its slot, with the accent also
 * setting four related slots. It then takes the configured sizes, scaled by a quarter under large
 * text, and the radius.
 */
#include "theme.hpp"

#include <kelpdm/logform.hpp>

#include <locale.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace kelpdm::greeter {
namespace {

// Unicode White_Space, so a colour pasted with a no-break space around it still reads.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at the front of `s` and its length in
// bytes; length 0 when `s` does not start with one.
std::pair<char32_t, std::size_t> decode_front(std::string_view s) {
    if (s.empty()) return {0, 0};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    // Bytes 0x80 to 0xBF are continuation bytes, and 0xC0 or 0xC1 could only begin an overlong
    // two-byte form, so none of them starts a sequence here, nor does anything above 0xF4.
    if (lead < 0xC2 || lead > 0xF4) return {0, 0};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (s.size() < length) return {0, 0};
    // `0x7F >> length` keeps the lead's payload bits: 5 for two bytes, 4 for three, 3 for four.
    // For "é" (C3 A9), c starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // An overlong form must not pass for a blank.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length. E0 80 A0 decodes to 0x20 with length 3, below 0x800, so it is rejected
    // rather than trimmed as a space.
    if (c < kShortest[length]) return {0, 0};
    return {c, length};
}

// The same for the sequence that ends `s`.
std::pair<char32_t, std::size_t> decode_back(std::string_view s) {
    // Tries suffixes of 1 to 4 bytes and takes the first one decode_front consumes exactly. For
    // text ending in C2 A0, the 1-byte try fails on the continuation byte A0, and the 2-byte try
    // yields U+00A0.
    for (std::size_t length = 1; length <= 4 && length <= s.size(); ++length) {
        auto [c, used] = decode_front(s.substr(s.size() - length));
        if (used == length) return {c, length};
    }
    return {0, 0};
}

// Strips from the front, then from the back, stopping at the first sequence that is malformed or
// not white space; text that is all blank becomes empty.
std::string_view trim(std::string_view s) {
    for (auto [c, n] = decode_front(s); n && is_white_space(c); std::tie(c, n) = decode_front(s))
        s.remove_prefix(n);
    for (auto [c, n] = decode_back(s); n && is_white_space(c); std::tie(c, n) = decode_back(s))
        s.remove_suffix(n);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `digits` excludes the '#'. Six digits leave alpha at 1.0, and eight set it. For "ff8000": r =
// 255/255 = 1.0, g = 128/255 ≈ 0.502, b = 0.
std::optional<Color> parse_hex(std::string_view digits) {
    if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
    double channels[4] = {0.0, 0.0, 0.0, 1.0};
    // The size is 6 or 8, so `i + 1` is always in range.
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int high = hex_value(digits[i]);
        int low = hex_value(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        channels[i / 2] = (high * 16 + low) / 255.0;
    }
    return Color{channels[0], channels[1], channels[2], channels[3]};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Sign, digits with an optional point and fraction (at least one digit), optional exponent.
bool is_decimal_number(std::string_view s) {
    // Accepts "5", ".5", "5." and "-1e3", and rejects ".", "e5", "1e", "inf", hex and trailing
    // text. A piece that passes is read whole by strtod_l, which is why its end pointer is
    // ignored.
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

// Decimal point independent of whatever locale a library may have switched the process to.
double read_decimal(std::string_view s) {
    // The C locale object is made on the first call and kept. The copy into `text` gives strtod_l
    // the terminating NUL that a string_view need not have.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(s);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// Needs exactly `count` comma-separated decimals. "10, 20 ,30" with count 3 gives {10, 20, 30}. An
// empty piece, as in "1,,2" or a trailing comma, fails the decimal check, and a piece beyond
// `count` fails before it is read.
std::optional<std::vector<double>> parse_numbers(std::string_view inner, std::size_t count) {
    std::vector<double> numbers;
    while (true) {
        std::size_t comma = inner.find(',');
        std::string_view piece = trim(inner.substr(0, comma));
        if (!is_decimal_number(piece) || numbers.size() == count) return std::nullopt;
        numbers.push_back(read_decimal(piece));
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
    }
    if (numbers.size() != count) return std::nullopt;
    return numbers;
}

// "rgb(" / "rgba(" forms; `text` is known to start with `prefix` and end in ")".
std::optional<Color> parse_function(std::string_view text, std::string_view prefix,
                                    std::size_t count) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    while (text.ends_with(')')) text.remove_suffix(1);
    // The loops above strip repeated prefixes and closing parentheses, so "rgb(rgb(1,2,3))" reads
    // like "rgb(1,2,3)".
    auto numbers = parse_numbers(text, count);
    if (!numbers) return std::nullopt;
    Color color{(*numbers)[0], (*numbers)[1], (*numbers)[2], count == 4 ? (*numbers)[3] : 1.0};
    // Either all three channels are on the 0..255 scale or none is; alpha is never rescaled.
    if (color.r > 1.0 || color.g > 1.0 || color.b > 1.0) {
        // rgb(255, 128, 0) becomes 1.0, ≈0.502, 0, and rgb(0.5, 0.5, 0.5) stays as written. In
        // rgb(128, 0.5, 0) all three channels are divided, so g becomes ≈0.002.
        color.r /= 255.0;
        color.g /= 255.0;
        color.b /= 255.0;
    }
    return color;
}

std::int32_t enlarged(std::int32_t size) {
    // The product is truncated toward zero and clamped into int32 before the cast. 14 gives 17, 18
    // gives 22, 24 gives 30, and -3 gives -3.
    double scaled = std::trunc(static_cast<double>(size) * 1.25);
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(scaled, lowest, highest));
}

// An absent text or one that does not parse leaves the slot as it was.
void apply_colour(const std::optional<std::string>& text, Color& slot) {
    if (!text) return;
    if (auto color = Color::parse(*text)) slot = *color;
}

void apply_accent(const std::optional<std::string>& text, Theme& theme) {
    if (!text) return;
    auto accent = Color::parse(*text);
    if (!accent) return;
    theme.accent = *accent;
    // accent_light is each channel raised by 0.1 and capped at 1.0, with the accent's alpha. The
    // focused input background is the accent at half strength, always opaque.
    theme.accent_light = {std::min(accent->r + 0.1, 1.0), std::min(accent->g + 0.1, 1.0),
                          std::min(accent->b + 0.1, 1.0), accent->a};
    theme.input_background_focused = {accent->r / 2.0, accent->g / 2.0, accent->b / 2.0, 1.0};
    theme.input_border_focused = *accent;
    theme.button_background = *accent;
}

template <class T, class F>
std::string optional_form(const std::optional<T>& value, F&& render) {
    // Renders optional sizes and radius as Some(...) or None.
    return value ? "Some(" + render(*value) + ")" : std::string("None");
}

}  // namespace

std::optional<Color> Color::parse(std::string_view text) {
    text = trim(text);
    // A text of blanks only is empty after trimming and gives none.
    if (text.empty()) return std::nullopt;
    if (text.starts_with('#')) {
        while (text.starts_with('#')) text.remove_prefix(1);
        return parse_hex(text);
    }
    // The prefixes are matched case-sensitively, so "RGB(1,2,3)" gives none.
    if (!text.ends_with(')')) return std::nullopt;
    if (text.starts_with("rgba(")) return parse_function(text, "rgba(", 4);
    if (text.starts_with("rgb(")) return parse_function(text, "rgb(", 3);
    return std::nullopt;
}

Theme Theme::high_contrast_defaults() {
    // Starts from the built-in Theme, so the font family and button_background_busy keep their
    // plain values.
    Theme theme;
    theme.panel_background = {0.0, 0.0, 0.0, 0.95};
    theme.background_overlay = {0.0, 0.0, 0.0, 0.5};
    theme.text_primary = {1.0, 1.0, 1.0, 1.0};
    theme.text_secondary = {1.0, 1.0, 0.0, 1.0};
    theme.text_error = {1.0, 0.2, 0.2, 1.0};
    theme.text_info = {0.2, 1.0, 0.2, 1.0};
    theme.accent = {0.0, 0.8, 1.0, 1.0};
    theme.accent_light = {0.2, 1.0, 1.0, 1.0};
    theme.input_background = {0.0, 0.0, 0.0, 1.0};
    theme.input_background_focused = {0.0, 0.2, 0.4, 1.0};
    theme.input_border_focused = {1.0, 1.0, 0.0, 1.0};
    theme.button_background = {0.0, 0.6, 0.8, 1.0};
    theme.button_background_busy = {0.3, 0.3, 0.3, 1.0};
    theme.corner_radius = 8.0;
    theme.font_size_normal = 16;
    theme.font_size_large = 20;
    theme.font_size_title = 28;
    return theme;
}

Theme ThemeConfig::into_theme(bool high_contrast, bool large_text) && {
    Theme theme = high_contrast ? Theme::high_contrast_defaults() : Theme{};
    apply_colour(panel_background, theme.panel_background);
    apply_colour(background_overlay, theme.background_overlay);
    apply_colour(text_primary, theme.text_primary);
    apply_colour(text_secondary, theme.text_secondary);
    apply_colour(text_error, theme.text_error);
    apply_colour(text_info, theme.text_info);
    apply_accent(accent, theme);
    // Rvalue-qualified: the configured family is moved out of this config.
    if (font_family) theme.font_family = std::move(*font_family);
    theme.font_size_normal = font_size_normal.value_or(theme.font_size_normal);
    theme.font_size_large = font_size_large.value_or(theme.font_size_large);
    theme.font_size_title = font_size_title.value_or(theme.font_size_title);
    // Enlarging comes after the configured sizes are taken, so large text scales configured sizes
    // too; corner_radius is never scaled.
    if (large_text) {
        theme.font_size_normal = enlarged(theme.font_size_normal);
        theme.font_size_large = enlarged(theme.font_size_large);
        theme.font_size_title = enlarged(theme.font_size_title);
    }
    theme.corner_radius = corner_radius.value_or(theme.corner_radius);
    return theme;
}

std::string ThemeConfig::log_form() const {
    auto size = [](std::int32_t n) { return std::to_string(n); };
    auto radius = [](double r) { return logform::float64(r); };
    return logform::Record("ThemeConfig")
        .field("panel_background", logform::optional(panel_background))
        .field("background_overlay", logform::optional(background_overlay))
        .field("text_primary", logform::optional(text_primary))
        .field("text_secondary", logform::optional(text_secondary))
        .field("text_error", logform::optional(text_error))
        .field("text_info", logform::optional(text_info))
        .field("accent", logform::optional(accent))
        .field("font_family", logform::optional(font_family))
        .field("font_size_normal", optional_form(font_size_normal, size))
        .field("font_size_large", optional_form(font_size_large, size))
        .field("font_size_title", optional_form(font_size_title, size))
        .field("corner_radius", optional_form(corner_radius, radius))
        .str();
}

}  // namespace kelpdm::greeter
