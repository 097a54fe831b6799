// Readiness reports to the service manager over its notification socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpdmd {

class Notifier {
  public:
    // Takes NOTIFY_SOCKET and removes it from the environment, so that no child inherits it.
    // Call while the process has a single thread: setenv and unsetenv are safe in the children
    // that a multi-threaded process forks only when no other thread ever changes the
    // environment.
    static Notifier take_from_environment();

    // No address: every notification is a no-op that succeeds.
    explicit Notifier(std::optional<std::string> address) : address_(std::move(address)) {}

    // Sends `state` and a newline as one datagram; throws kelpdm::Error (the system error, or
    // "incomplete write").
    void notify(std::string_view state) const;

    const std::optional<std::string>& address() const noexcept { return address_; }

  private:
    std::optional<std::string> address_;
};

inline constexpr std::string_view kReady = "READY=1";
inline constexpr std::string_view kStopping = "STOPPING=1";

}  // namespace kelpdmd
