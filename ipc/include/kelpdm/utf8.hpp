// UTF-8 validity of byte strings that come from outside (files, the command line, paths).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelpdm {

// The first character of non-empty `bytes`: the length of the well-formed sequence there, or,
// when it is ill-formed, the negated length of its maximal ill-formed prefix (the piece that
// one U+FFFD replaces). Well-formed means no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
inline std::ptrdiff_t utf8_step(std::string_view bytes) noexcept {
    auto c = static_cast<unsigned char>(bytes[0]);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    std::size_t k = 1;
    for (; k < len && k < bytes.size(); ++k) {
        auto b = static_cast<unsigned char>(bytes[k]);
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    }
    return k == len ? static_cast<std::ptrdiff_t>(len) : -static_cast<std::ptrdiff_t>(k);
}

// True when `bytes` is well-formed UTF-8 throughout.
inline bool is_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::ptrdiff_t step = utf8_step(bytes.substr(i));
        if (step < 0) return false;
        i += static_cast<std::size_t>(step);
    }
    return true;
}

// The text with every maximal ill-formed piece replaced by one U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::ptrdiff_t step = utf8_step(bytes);
        const auto length = static_cast<std::size_t>(step < 0 ? -step : step);
        if (step < 0) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

}  // namespace kelpdm
