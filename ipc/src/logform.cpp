/*
 * Renders values for log lines. Texts pass through one escaping routine that checks the UTF-8
 * sequence by sequence and escapes control characters and stray bytes; quoted() also escapes quote
 * marks and backslashes. optional, list and Record build on quoted(). Floats are printed with the
 * shortest digits that read back as the same value.
 */
#include "kelpdm/logform.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace kelpdm::logform {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects what the lead-byte ranges let through: overlong forms (E0 80 80 decodes to 0, below
    // 0x800), surrogates, and values above U+10FFFF (F4 90 80 80 gives 0x110000).
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return len;
}

// Shortest round-trip digits of a finite, non-zero value in scientific form.
template <class T>
std::string general_debug(T value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    T magnitude = std::fabs(value);
    // Zero and magnitudes in [1e-4, 1e16) use fixed notation. to_chars without a precision gives
    // the shortest round-trip digits, and ".0" is added when there is no point: 3 gives "3.0",
    // while 0.5 stays "0.5".
    if (magnitude == 0 || (magnitude >= T(1e-4) && magnitude < T(1e16))) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        std::string out(buf, end);
        if (out.find('.') == std::string::npos) out += ".0";
        return out;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end);  // like "-1.5e+20" or "1e-07"
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // stoi drops the '+' and the leading zeros of the exponent, so "1e-07" becomes "1e-7" and
    // "-1.5e+20" becomes "-1.5e20".
    int exponent = std::stoi(sci.substr(e + 1));
    return fmt::format("{}e{}", mantissa, exponent);
}

// Appends `text` with every control character and every byte that is not UTF-8 escaped, and
// with `quote_marks` also '"' and '\\'.
void append_escaped(std::string& out, std::string_view text, bool quote_marks) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_sequence(text, i, cp);
        // A byte that starts no valid sequence is shown as \xNN and consumed alone, so the next
        // byte is tried as a fresh start; a lone 0xFF gives "\xFF".
        if (len == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
            case '\\':
                // Without quote_marks, '"' and '\\' pass through unchanged, while control
                // characters are escaped either way.
                if (quote_marks) out += '\\';
                out += static_cast<char>(cp);
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    // Everything else is copied as its original bytes, so valid non-ASCII text
                    // stays readable.
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true);
    out += '"';
    return out;
}

void append_controls_escaped(std::string& out, std::string_view text) {
    append_escaped(out, text, false);
}

std::string controls_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string optional(const std::optional<std::string>& text) {
    return text ? "Some(" + quoted(*text) + ")" : "None";
}

std::string list(const std::vector<std::string>& texts) {
    return list_of(texts, [](const std::string& t) { return quoted(t); });
}

std::string boolean(bool value) {
    return value ? "true" : "false";
}

std::string float64(double value) {
    return general_debug(value);
}

// Instantiated for float, so the digits are the shortest for float precision: 0.1f prints as
// "0.1".
std::string float32(float value) {
    return general_debug(value);
}

Record& Record::field(std::string_view name, std::string_view rendered) {
    // The first field opens the braces and later ones add ", "; str() adds the closing " }" only
    // once a field exists.
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_.append(name);
    out_ += ": ";
    out_.append(rendered);
    return *this;
}

}  // namespace kelpdm::logform
