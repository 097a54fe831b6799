// Key codes to characters under a fixed US layout, so what the greeter types never depends on
// the X server's keyboard configuration.
#pragma once

#include <cstdint>
#include <optional>

namespace kelpdm::greeter {

// `keycode` is the raw (evdev-numbered) code of a KeyPress; of `state` only Shift (bit 0) and
// Lock (bit 1) count. None for every key that types no text.
std::optional<char32_t> keycode_to_char(std::uint8_t keycode, std::uint16_t state);

}  // namespace kelpdm::greeter
