/*
 * Turns RandR's description of the screen into a list of lit monitors with their positions, sizes
 * and one primary. detect issues all requests on the connection: screen resources, then the
 * primary output, then every output's info, then the CRTC of each output that shows one. It stores
 * each answer in an OutputRecord. choose_monitors then decides over those records alone, so the
 * choice can run without a server. fallback_config builds a single-monitor layout directly from a
 * given size.
 */
#include "monitors.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/utf8.hpp"
#include "x11_error.hpp"

namespace kelpdm::greeter {
namespace {

// Log target for both the summary line and the per-monitor lines.
constexpr std::string_view kTarget = "kelpdm_greeter::monitors";

// An edge as the sum of a signed position and an unsigned size, in 32 bits.
std::int32_t edge(std::int16_t position, std::uint16_t size) {
    // Widening both operands first keeps a right or bottom edge exact; for example, 32767 + 65535
    // = 98302 still fits.
    return static_cast<std::int32_t>(position) + static_cast<std::int32_t>(size);
}

}  // namespace

MonitorConfig choose_monitors(std::span<const OutputRecord> outputs, std::uint32_t primary_output,
                              std::uint16_t screen_width, std::uint16_t screen_height) {
    MonitorConfig config;
    for (const OutputRecord& output : outputs) {
        // Skips outputs whose info never came, outputs that are disconnected, outputs without a
        // CRTC, and CRTCs that never answered.
        if (!output.shows_crtc() || !output.crtc_geometry) continue;
        const CrtcGeometry& crtc = *output.crtc_geometry;
        // A CRTC of zero width or height lights nothing, so it is not a monitor.
        if (crtc.width == 0 || crtc.height == 0) continue;
        // Primary only when the server named an output (0 means none) and this output's id matches
        // it.
        config.monitors.push_back(Monitor{kelpdm::utf8_lossy(output.name), crtc.x, crtc.y,
                                          crtc.width, crtc.height,
                                          primary_output != 0 && output.id == primary_output});
    }
    // With nothing lit the list stays empty and the totals come from the screen size the caller
    // passed.
    if (config.monitors.empty()) {
        config.total_width = screen_width;
        config.total_height = screen_height;
        return config;
    }

    // The maxima start from the first monitor's edges rather than from zero. For example,
    // 1920x1080 at (0,0) and 1280x1024 at (1920,0) give right = max(1920, 3200) = 3200 and bottom
    // = max(1080, 1024) = 1080.
    std::int32_t right = edge(config.monitors.front().x, config.monitors.front().width);
    std::int32_t bottom = edge(config.monitors.front().y, config.monitors.front().height);
    bool any_primary = false;
    for (const Monitor& m : config.monitors) {
        right = std::max(right, edge(m.x, m.width));
        bottom = std::max(bottom, edge(m.y, m.height));
        any_primary = any_primary || m.primary;
    }
    config.total_width = static_cast<std::uint16_t>(right);
    config.total_height = static_cast<std::uint16_t>(bottom);

    // Runs only when no output matched the server's primary, so the flag set below is the single
    // primary.
    if (!any_primary) {
        // The largest monitor; among equals the later one.
        Monitor* largest = nullptr;
        std::uint64_t largest_area = 0;
        for (Monitor& m : config.monitors) {
            // The product is widened to 64 bits first. 65535 x 65535 is about 4.29e9, which does
            // not fit in the int that uint16_t operands would promote to.
            const std::uint64_t area = std::uint64_t{m.width} * m.height;
            // The >= lets a later monitor of equal area replace an earlier one. With two 1920x1080
            // monitors, the second becomes primary.
            if (largest == nullptr || area >= largest_area) {
                largest = &m;
                largest_area = area;
            }
        }
        // Never null here, because the list is non-empty and the first monitor is always taken.
        largest->primary = true;
    }
    return config;
}

MonitorConfig MonitorConfig::detect(xcb_connection_t* conn, xcb_window_t root) {
    // A request of an extension the server lacks would close the whole connection, so ask
    // first; without RandR there are no screen resources to get.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn, &xcb_randr_id);
    // Checking the connection first reports an already broken connection as that failure, before
    // the missing-extension error.
    if (randr == nullptr || !randr->present) {
        check_connection(conn, "Failed to get screen resources");
        throw Error("The X server has no RandR extension")
            .context("Failed to get screen resources");
    }

    // Each request is followed by a connection check, so a dead connection is reported under the
    // step that needed it.
    const auto resources_cookie = xcb_randr_get_screen_resources(conn, root);
    check_connection(conn, "Failed to get screen resources");
    const auto resources = wait_reply(conn, xcb_randr_get_screen_resources_reply, resources_cookie,
                                      "Failed to get screen resources reply");

    const auto primary_cookie = xcb_randr_get_output_primary(conn, root);
    check_connection(conn, "Failed to get primary output");
    const auto primary = wait_reply(conn, xcb_randr_get_output_primary_reply, primary_cookie,
                                    "Failed to get primary output reply");

    // Every output's question goes out before the first answer is awaited, and the same for
    // the CRTCs: one round trip each instead of one per output.
    const xcb_randr_output_t* output_ids = xcb_randr_get_screen_resources_outputs(resources.get());
    // The count bounds both the id array and the record vector below.
    const int output_count = xcb_randr_get_screen_resources_outputs_length(resources.get());
    std::vector<xcb_randr_get_output_info_cookie_t> info_cookies;
    info_cookies.reserve(static_cast<std::size_t>(output_count));
    for (int i = 0; i < output_count; ++i)
        info_cookies.push_back(xcb_randr_get_output_info(conn, output_ids[i], XCB_CURRENT_TIME));

    // One record per output, in the server's order, which is also the order of the resulting
    // monitors.
    std::vector<OutputRecord> outputs(static_cast<std::size_t>(output_count));
    for (int i = 0; i < output_count; ++i) {
        OutputRecord& output = outputs[static_cast<std::size_t>(i)];
        output.id = output_ids[i];
        const auto info = try_reply(conn, xcb_randr_get_output_info_reply,
                                    info_cookies[static_cast<std::size_t>(i)]);
        // An output whose info did not arrive is kept but marked, so shows_crtc() is false for it
        // and its CRTC is never asked about.
        if (!info) {
            output.info_answered = false;
            continue;
        }
        output.name.assign(
            reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
            static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        output.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
        output.crtc = info->crtc;
    }

    // Cookies for outputs without a shown CRTC stay default-constructed. They are never read,
    // because the loop below skips the same outputs by the same test.
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtc_cookies(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const OutputRecord& output = outputs[i];
        if (output.shows_crtc())
            crtc_cookies[i] = xcb_randr_get_crtc_info(conn, output.crtc, XCB_CURRENT_TIME);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        OutputRecord& output = outputs[i];
        if (!output.shows_crtc()) continue;
        const auto crtc = try_reply(conn, xcb_randr_get_crtc_info_reply, crtc_cookies[i]);
        // With no reply, crtc_geometry stays empty and choose_monitors drops the output.
        if (crtc) output.crtc_geometry = CrtcGeometry{crtc->x, crtc->y, crtc->width, crtc->height};
    }

    // The fallback totals come from the first screen in the setup, not from the screen that `root`
    // belongs to.
    const xcb_screen_t* first_screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    MonitorConfig config = choose_monitors(outputs, primary->output, first_screen->width_in_pixels,
                                           first_screen->height_in_pixels);

    log::info(kTarget, "Detected monitors",
              {{"count", config.monitors.size()},
               {"total_width", config.total_width},
               {"total_height", config.total_height}});
    for (const Monitor& m : config.monitors)
        log::debug(kTarget, "Monitor",
                   {{"name", m.name},
                    {"x", m.x},
                    {"y", m.y},
                    {"width", m.width},
                    {"height", m.height},
                    {"primary", m.primary}});
    return config;
}

// Monitor fields in declaration order: name, x, y, width, height, primary; then the two totals.
MonitorConfig fallback_config(std::uint16_t width, std::uint16_t height) {
    return MonitorConfig{{Monitor{"default", 0, 0, width, height, true}}, width, height};
}

}  // namespace kelpdm::greeter
