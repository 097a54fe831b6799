#include "power.hpp"

#include <systemd/sd-bus.h>

#include <fmt/format.h>
#include <memory>
#include <string>

#include "blocking.hpp"
#include "kelpdm/error.hpp"

namespace kelpdmd {

namespace {

struct ActionNames {
    std::string_view log_form;
    std::string_view method;  // of org.freedesktop.login1.Manager
};

ActionNames names(PowerAction action) {
    switch (action) {
        case PowerAction::Shutdown:
            return {"Shutdown", "PowerOff"};
        case PowerAction::Reboot:
            return {"Reboot", "Reboot"};
        case PowerAction::Suspend:
            return {"Suspend", "Suspend"};
    }
    return {"Unknown", ""};
}

}  // namespace

std::string_view log_form(PowerAction action) {
    return names(action).log_form;
}

namespace power {

namespace {

constexpr const char* kDestination = "org.freedesktop.login1";
constexpr const char* kObjectPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
  public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }
    sd_bus_error* get() { return &error_; }

    // What the bus said, else the system error the client returned.
    kelpdm::Error to_error(int result) const {
        if (!sd_bus_error_is_set(&error_)) return kelpdm::Error::os(-result);
        std::string text = error_.name;
        if (error_.message && *error_.message) text += fmt::format(": {}", error_.message);
        return kelpdm::Error(text);
    }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// A connection of our own that has finished its handshake with the bus: a socket that
// accepts but does not speak D-Bus fails here, not in the call.
Bus connect_system_bus() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    Bus bus(raw);
    const char* unique_name = nullptr;
    if (r >= 0) r = sd_bus_get_unique_name(bus.get(), &unique_name);
    if (r < 0) throw kelpdm::Error::os(-r).context("Failed to connect to system D-Bus");
    return bus;
}

}  // namespace

std::string_view login1_method(PowerAction action) {
    return names(action).method;
}

void execute(PowerAction action) {
    Bus bus = connect_system_bus();
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    // interactive = false: nobody may be asked for authorisation from a login screen. The
    // call waits with the bus client's own default time limit; we add none.
    int r = sd_bus_call_method(bus.get(), kDestination, kObjectPath, kInterface,
                               std::string(login1_method(action)).c_str(), error.get(), &raw_reply,
                               "b", 0);
    Message reply(raw_reply);
    if (r < 0) {
        throw error.to_error(r).context(fmt::format("Failed to execute {}", log_form(action)));
    }
}

asio::awaitable<void> execute_async(PowerAction action, kelpdmd::BlockingPool& pool) {
    // Abandonable: the daemon's exit never waits for the login manager's answer.
    // Called apart from the co_await: g++ 12 destroys by-value arguments there twice.
    auto call = pool.run_abandonable([action] { execute(action); });
    auto result = co_await std::move(call);
    if (result.is_error()) throw result.error();
    if (result.is_panic()) {
        throw kelpdm::Error(result.panic().description)
            .context(fmt::format("Failed to execute {}", log_form(action)));
    }
}

}  // namespace power
}  // namespace kelpdmd
