// Arbitrary bytes as the wallpaper tool's playlist state (JSON) or configuration (TOML), the
// first byte choosing which, and the paths they give through the expansion. Every outcome must
// be a record or our error type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelpbg.hpp"
#include "kelpdm/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            const auto state = kelpdm::greeter::PlaylistState::parse(text);
            for (const auto& image : state.images) (void)kelpdm::greeter::expand_path(image);
        } else {
            const auto config = kelpdm::greeter::KelpbgConfig::parse(text);
            (void)kelpdm::greeter::expand_path(config.default_config.source);
        }
    } catch (const kelpdm::Error&) {
    }
    return 0;
}
