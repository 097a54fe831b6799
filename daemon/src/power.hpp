// Power-off, reboot and suspend, asked of the system's login manager over the system bus.
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

namespace kelpdmd {

class BlockingPool;

enum class PowerAction { Shutdown, Reboot, Suspend };

// "Shutdown", "Reboot", "Suspend".
std::string_view log_form(PowerAction action);

namespace power {

// The org.freedesktop.login1.Manager method: "PowerOff", "Reboot", "Suspend".
std::string_view login1_method(PowerAction action);

// Blocks until the login manager has answered, on a bus connection of its own that is closed
// before it returns. Throws kelpdm::Error "Failed to connect to system D-Bus" or "Failed to
// execute {action}", with the D-Bus error as the cause.
void execute(PowerAction action);

// `execute` on the pool for blocking work, as a job that the daemon's exit does not wait for;
// the caller's coroutine waits without blocking its thread. Throws what `execute` throws.
asio::awaitable<void> execute_async(PowerAction action, BlockingPool& pool);

}  // namespace power
}  // namespace kelpdmd
