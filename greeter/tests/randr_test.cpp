// Monitor detection against real RandR: Xorg with the dummy driver on a free virtual terminal,
// whose outputs DUMMY0 to DUMMY15 xrandr lights, places and makes primary.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/temp_dir.hpp"
#include "kelpdm_test/x_server.hpp"
#include "monitors.hpp"

#ifndef KELPDM_DUMMY_XORG_CONF
#error "KELPDM_DUMMY_XORG_CONF names the dummy-driver configuration"
#endif

namespace kelpdm::greeter {
namespace {

// Closes each test connection when its unique_ptr leaves scope.
struct Disconnect {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

// One step of the test: an xrandr call applied on top of the earlier steps, and the monitors in
// order and the bounding size that detect must report afterwards.
struct Layout {
    const char* what;
    const char* xrandr;  // arguments of one xrandr call
    std::vector<Monitor> monitors;
    std::uint16_t total_width;
    std::uint16_t total_height;
};

// Starts one Xorg for all the layouts and applies them in sequence, so each layout's xrandr
// arguments only describe the change from the one before.
void detect_layouts(const test::Console& console) {
    test::TempDir dir;
    // An empty directory passed as -configdir, so the dummy-driver file is the configuration in
    // use.
    dir.mkdir("conf.d");
    const std::string vt = "vt" + std::to_string(console.free_vt());
    std::optional<test::XServer> server;
    // -noreset keeps the server and the modes added to it alive each time a layout's connection
    // closes.
    server.emplace(test::XServer::start(
        "/usr/bin/Xorg",
        {vt, "-config", KELPDM_DUMMY_XORG_CONF, "-configdir", (dir / "conf.d").string(), "-logfile",
         (dir / "Xorg.log").string(), "-noreset", "-nolisten", "tcp"},
        60, (dir / "Xorg.out").string()));
    const std::string display = server->display();

    auto xrandr = [&](const std::string& args) {
        const std::string command = "DISPLAY=" + display + " xrandr " + args;
        return std::system(command.c_str());
    };
    // Modelines for the two sizes, added below to the first three dummy outputs so the layouts can
    // light them.
    ASSERT_EQ(xrandr("--newmode 1920x1080 173.00 1920 2048 2248 2576 1080 1083 1088 1120 "
                     "-hsync +vsync"),
              0);
    ASSERT_EQ(xrandr("--newmode 1280x1024 109.00 1280 1368 1496 1712 1024 1027 1034 1063 "
                     "-hsync +vsync"),
              0);
    for (const char* output : {"DUMMY0", "DUMMY1", "DUMMY2"}) {
        ASSERT_EQ(xrandr(std::string("--addmode ") + output + " 1920x1080"), 0);
        ASSERT_EQ(xrandr(std::string("--addmode ") + output + " 1280x1024"), 0);
    }

    // Without a primary, the later of two equal outputs or the larger one is expected as primary.
    // The fourth layout puts DUMMY2 at y 56, so 56 + 1024 gives the total height 1080. Mirroring
    // leaves the total width at one monitor's 1920.
    const Layout layouts[] = {
        {"two side by side, the second primary",
         "--output DUMMY0 --mode 1920x1080 --pos 0x0 --output DUMMY1 --mode 1920x1080 --pos "
         "1920x0 --primary",
         {{"DUMMY0", 0, 0, 1920, 1080, false}, {"DUMMY1", 1920, 0, 1920, 1080, true}},
         3840,
         1080},
        {"the same without a primary: the later of equals",
         "--noprimary",
         {{"DUMMY0", 0, 0, 1920, 1080, false}, {"DUMMY1", 1920, 0, 1920, 1080, true}},
         3840,
         1080},
        {"a smaller one and a larger one, no primary: the larger",
         "--output DUMMY0 --mode 1280x1024 --pos 0x0 --output DUMMY1 --mode 1920x1080 --pos "
         "1280x0",
         {{"DUMMY0", 0, 0, 1280, 1024, false}, {"DUMMY1", 1280, 0, 1920, 1080, true}},
         3200,
         1080},
        {"three, the primary away from the origin and below the top",
         "--output DUMMY2 --mode 1280x1024 --pos 3200x56 --primary",
         {{"DUMMY0", 0, 0, 1280, 1024, false},
          {"DUMMY1", 1280, 0, 1920, 1080, false},
          {"DUMMY2", 3200, 56, 1280, 1024, true}},
         4480,
         1080},
        {"switched off: connected but without a CRTC, not listed",
         "--output DUMMY2 --off --output DUMMY0 --primary",
         {{"DUMMY0", 0, 0, 1280, 1024, true}, {"DUMMY1", 1280, 0, 1920, 1080, false}},
         3200,
         1080},
        {"mirrored: both listed with the same geometry",
         "--noprimary --output DUMMY0 --mode 1920x1080 --pos 0x0 --output DUMMY1 --mode "
         "1920x1080 --same-as DUMMY0",
         {{"DUMMY0", 0, 0, 1920, 1080, false}, {"DUMMY1", 0, 0, 1920, 1080, true}},
         1920,
         1080},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        ASSERT_EQ(xrandr(layout.xrandr), 0);
        // A new connection for each layout, so detect queries the state after this xrandr call.
        std::unique_ptr<xcb_connection_t, Disconnect> conn(xcb_connect(display.c_str(), nullptr));
        ASSERT_EQ(xcb_connection_has_error(conn.get()), 0);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data->root;
        // Captures what detect logs, checked below for the summary line and one DEBUG line per
        // monitor.
        test::LogCapture log;
        const MonitorConfig config = MonitorConfig::detect(conn.get(), root);
        EXPECT_EQ(config.monitors, layout.monitors);
        EXPECT_EQ(config.total_width, layout.total_width);
        EXPECT_EQ(config.total_height, layout.total_height);
        const std::string text = log.text();
        EXPECT_NE(text.find("kelpdm_greeter::monitors: Detected monitors count=" +
                            std::to_string(layout.monitors.size()) +
                            " total_width=" + std::to_string(layout.total_width) +
                            " total_height=" + std::to_string(layout.total_height) + "\n"),
                  std::string::npos)
            << text;
        for (const Monitor& m : layout.monitors) {
            const std::string line = "DEBUG kelpdm_greeter::monitors: Monitor name=" + m.name +
                                     " x=" + std::to_string(m.x) + " y=" + std::to_string(m.y) +
                                     " width=" + std::to_string(m.width) +
                                     " height=" + std::to_string(m.height) +
                                     " primary=" + (m.primary ? "true" : "false") + "\n";
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        }
    }
}

TEST(RandrMonitors, DetectsTheLitOutputsOfTheDummyDriver) {
    // Skips rather than fails where root or a free console is missing.
    if (geteuid() != 0) GTEST_SKIP() << "Xorg on a virtual terminal needs root";
    int active = 0;
    {
        test::Console console;
        if (!console.available()) GTEST_SKIP() << console.why();
        // Remembers the active virtual terminal, so the check at the end can confirm the console
        // returns to it.
        active = console.active();
        detect_layouts(console);
        // The server ends before the console is switched back.
    }
    // A new Console reads which terminal is current after the first one has been destroyed.
    EXPECT_EQ(test::Console().current(), active);
}

}  // namespace
}  // namespace kelpdm::greeter
