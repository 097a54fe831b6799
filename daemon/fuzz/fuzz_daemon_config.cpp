// Arbitrary text through the daemon's TOML mapping: it must either give a configuration whose
// log form can be written or fail with our error type, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"
#include "kelpdm/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        kelpdmd::Config config = kelpdmd::Config::parse(text);
        (void)kelpdmd::log_form(config);
    } catch (const kelpdm::Error&) {
    }
    return 0;
}
