// Arbitrary text through the greeter's TOML mapping and theme: a configuration, its theme and
// its log form, or our error type; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"
#include "kelpdm/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto config = kelpdm::greeter::GreeterConfig::parse(text, {"/usr/share/kelpdm/bg.png"});
        (void)config.build_theme();
        (void)config.log_form();
    } catch (const kelpdm::Error&) {
    }
    return 0;
}
