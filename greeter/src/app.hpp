// The greeter program as a whole: start-up in its fixed order, then the one loop that draws
// what changed, handles the X events, runs logins and power requests and ends on Escape or at
// the end of the fade.
#pragma once

#include <cstdint>
#include <string>

#include "kelpdm/fd.hpp"
#include "monitors.hpp"
#include "widgets/common.hpp"
#include "widgets/login_form.hpp"
#include "widgets/power_buttons.hpp"
#include "widgets/session_selector.hpp"
#include "widgets/user_list.hpp"
#include "window.hpp"

namespace kelpdm::greeter {

// The daemon's socket: the one path the greeter ever connects to.
inline constexpr const char* kDaemonSocket = "/run/kelpdm.sock";

// The first monitor flagged primary; "fallback" of the screen size when there is none.
Monitor primary_monitor(const MonitorConfig& monitors, std::uint16_t screen_width,
                        std::uint16_t screen_height);

// The UI centre: the primary monitor's centre, in frame pixels.
struct UiCentre {
    double x = 0;
    double y = 0;
    static UiCentre of(const Monitor& primary) {
        return {primary.x + primary.width / 2.0, primary.y + primary.height / 2.0};
    }
};

// Everything the loop shows and drives, placed once around the primary monitor.
struct Widgets {
    UserList users;
    LoginForm form;
    SessionSelector sessions;
    PowerButtons power;

    // Form, user row and session selector centred on the monitor's centre; the power buttons
    // in its bottom-right corner.
    void place(const Monitor& primary);

    // The pointer shape at a point: the I-beam over a field box, the hand over what can be
    // clicked, else the arrow.
    CursorKind cursor_at(double px, double py) const;
};

// A connected stream to the daemon's socket (close-on-exec); throws kelpdm::Error
// "Failed to connect to kelpdmd" over the system's error.
UniqueFd connect_to_daemon(const std::string& path = kDaemonSocket);

// The main body: returns normally after Escape, ends the process with status 0 at the end
// of the fade and throws kelpdm::Error for every failure that ends the greeter.
void run_greeter();

}  // namespace kelpdm::greeter
