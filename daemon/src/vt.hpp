// The console of the seat: a free virtual terminal, switching to one, and a terminal put back
// into the state no session has touched.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kelpdmd::vt {

inline constexpr const char* kConsolePath = "/dev/tty0";
inline constexpr const char* kTerminalPrefix = "/dev/tty";

// The first free terminal (1 or more); throws kelpdm::Error.
std::uint32_t find_unused_vt(const std::filesystem::path& console = kConsolePath);

// Activates `vt` and waits until it is the active terminal; throws kelpdm::Error.
void switch_to_vt(std::uint32_t vt, const std::filesystem::path& console = kConsolePath);

// Gives terminal `vt` (`tty_prefix` followed by the number) back to root, whatever a session
// or an earlier run of the daemon left on it: owner root, group tty, mode 0620, no ACL entries,
// and hung up, so that no descriptor opened before reaches it any more. A terminal that does
// not exist is left alone. Throws kelpdm::Error.
void reset_terminal(std::uint32_t vt, const std::filesystem::path& tty_prefix = kTerminalPrefix);

}  // namespace kelpdmd::vt
