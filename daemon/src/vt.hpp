// The console of the seat: a free virtual terminal, and switching to one.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kelpdmd::vt {

inline constexpr const char* kConsolePath = "/dev/tty0";

// The first free terminal (1 or more); throws kelpdm::Error.
std::uint32_t find_unused_vt(const std::filesystem::path& console = kConsolePath);

// Activates `vt` and waits until it is the active terminal; throws kelpdm::Error.
void switch_to_vt(std::uint32_t vt, const std::filesystem::path& console = kConsolePath);

}  // namespace kelpdmd::vt
