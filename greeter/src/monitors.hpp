// Which monitors light up which part of the X screen (RandR), and which of them is primary.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelpdm::greeter {

struct Monitor {
    std::string name;  // the output's name; bytes that are not UTF-8 become U+FFFD
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool primary = false;

    friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct MonitorConfig {
    std::vector<Monitor> monitors;   // in the order of the screen resources' outputs
    std::uint16_t total_width = 0;   // the largest right edge x + width
    std::uint16_t total_height = 0;  // the largest bottom edge y + height

    // Asks RandR on `root`'s screen: screen resources (probing the outputs), the primary output,
    // each output and its CRTC; logs "Detected monitors" and one "Monitor" per monitor.
    // Throws "Failed to get screen resources" (also without RandR), "Failed to get screen
    // resources reply", "Failed to get primary output", "Failed to get primary output reply".
    // A non-empty result has exactly one monitor flagged primary.
    static MonitorConfig detect(xcb_connection_t* conn, xcb_window_t root);
};

// One monitor "default" at (0, 0) of that size, primary; the totals are that size.
MonitorConfig fallback_config(std::uint16_t width, std::uint16_t height);

// Where a CRTC shows its picture on the screen.
struct CrtcGeometry {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// One output of the screen resources as the server described it.
struct OutputRecord {
    std::uint32_t id = 0;                       // the RandR output
    bool info_answered = true;                  // GetOutputInfo gave a reply
    std::string name;                           // raw bytes of the output's name
    bool connected = false;                     // connection state Connected
    std::uint32_t crtc = 0;                     // 0: none
    std::optional<CrtcGeometry> crtc_geometry;  // absent when GetCrtcInfo was not answered

    // Answered, connected and with a CRTC: the outputs whose CRTC is asked about.
    bool shows_crtc() const noexcept { return info_answered && connected && crtc != 0; }
};

// The decision over the queried data: the lit outputs in order (connected, with a CRTC that
// answered and has a mode), `primary` for the output named `primary_output` (0: none), the
// fallback to the largest area (the later one among equals) when none is primary, and the
// totals, which are `screen_width` x `screen_height` (the display's first screen) when no output
// is lit. Logs nothing.
MonitorConfig choose_monitors(std::span<const OutputRecord> outputs, std::uint32_t primary_output,
                              std::uint16_t screen_width, std::uint16_t screen_height);

}  // namespace kelpdm::greeter
