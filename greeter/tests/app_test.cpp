/*
 * Tests the greeter's app layer: choosing a primary monitor, laying widgets out around a monitor's
 * centre, mapping a pointer position to a cursor kind, and connecting to the daemon's Unix socket.
 * The layout tests pin exact coordinates, so a change to any widget's size or spacing must be
 * mirrored here. The connect tests work in a fresh scratch directory, so the socket path exists
 * only when a test binds it.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

#include "kelpdm/error.hpp"
#include "kelpdm_test/temp_dir.hpp"

namespace kelpdm::greeter {
namespace {

// Builds a Monitor in the order of its aggregate fields: position, size, then the primary flag.
Monitor monitor(std::string name, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                bool primary) {
    return Monitor{std::move(name), x, y, w, h, primary};
}

TEST(PrimaryMonitor, IsTheFlaggedOneElseAFallbackOfTheScreen) {
    MonitorConfig two{
        {monitor("A", 0, 0, 1920, 1080, false), monitor("B", 1920, 0, 1920, 1080, true)},
        3840,
        1080};
    EXPECT_EQ(primary_monitor(two, 3840, 1080), two.monitors[1]);
    // With no monitors, the expected result is a primary named fallback that covers the whole
    // given screen size.
    EXPECT_EQ(primary_monitor(MonitorConfig{}, 1280, 1024),
              monitor("fallback", 0, 0, 1280, 1024, true));
}

Widgets widgets_for(std::size_t users, std::size_t sessions) {
    std::vector<UserInfo> u;
    for (std::size_t i = 0; i < users; ++i) u.push_back({"user" + std::to_string(i), {}, "", {}});
    std::vector<SessionInfo> s;
    for (std::size_t i = 0; i < sessions; ++i) s.push_back({"s", "S", {}, "s", "x11"});
    return Widgets{UserList(std::move(u)), LoginForm{}, SessionSelector(std::move(s)), {}};
}

TEST(WidgetsPlace, CentresOnAPrimaryMonitorAwayFromTheOrigin) {
    Widgets w = widgets_for(3, 1);
    w.place(monitor("B", 1920, 56, 1280, 1024, true));
    // Centre (2560, 568).
    EXPECT_DOUBLE_EQ(w.form.x, 2360);
    EXPECT_DOUBLE_EQ(w.form.y, 408);
    EXPECT_DOUBLE_EQ(w.form.width, 400);
    EXPECT_DOUBLE_EQ(w.form.height, 320);
    // Three avatars span 3 * 88 - 24 = 240 pixels, so the row starts 120 left of the centre, at
    // 2440.
    EXPECT_DOUBLE_EQ(w.users.x, 2560 - (3 * 88 - 24) / 2.0);
    EXPECT_DOUBLE_EQ(w.users.y, 288);
    EXPECT_DOUBLE_EQ(w.sessions.x, 2460);
    EXPECT_DOUBLE_EQ(w.sessions.y, 748);
    ASSERT_EQ(w.power.buttons.size(), 3u);
    const PowerButtonKind kinds[] = {PowerButtonKind::Suspend, PowerButtonKind::Reboot,
                                     PowerButtonKind::Shutdown};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(w.power.buttons[i].kind, kinds[i]);
        // The power row starts 192 pixels inside the monitor's right edge 1920 + 1280 = 3200, with
        // one button every 60. Its top is 72 above the bottom edge 56 + 1024 = 1080.
        EXPECT_DOUBLE_EQ(w.power.buttons[i].x, 3200 - 192 + 60.0 * i);
        EXPECT_DOUBLE_EQ(w.power.buttons[i].y, 56 + 1024 - 72);
        EXPECT_DOUBLE_EQ(w.power.buttons[i].size, 48);
    }
    // The login button's area.
    EXPECT_TRUE(w.form.in_login_button(2360 + 140, 408 + 275));
    EXPECT_TRUE(w.form.in_login_button(2360 + 260, 408 + 311));
    // One pixel left of the 140 offset is outside, which pins the button's left edge.
    EXPECT_FALSE(w.form.in_login_button(2360 + 139, 408 + 290));
}

TEST(WidgetsPlace, NoUsersLeaveTheRowAtTheCentre) {
    Widgets w = widgets_for(0, 0);
    w.place(monitor("default", 0, 0, 1920, 1080, true));
    EXPECT_DOUBLE_EQ(w.users.x, 960);
    // With zero users the row has no width, so even its centre point is not a hit.
    EXPECT_FALSE(w.users.contains(960, 260));
}

TEST(WidgetsCursor, FollowsWhatLiesUnderThePoint) {
    Widgets w = widgets_for(2, 2);
    w.place(monitor("default", 0, 0, 1920, 1080, true));
    struct Case {
        double x, y;
        CursorKind kind;
    };
    // Form at (760, 380); user row from 960 - 76 = 884, at y 260; selector at (860, 720);
    // power buttons from x 1728 at y 1008.
    const Case cases[] = {
        {790, 480, CursorKind::Text},      {1130, 590, CursorKind::Text},
        {960, 673, CursorKind::Pointer},   {860, 720, CursorKind::Pointer},
        {884, 260, CursorKind::Pointer},   {960, 300, CursorKind::Pointer},  // the gap counts
        {775, 450, CursorKind::Default},   {10, 10, CursorKind::Default},
        {1750, 1030, CursorKind::Default},  // over a button, but nothing hovered yet
    };
    // For two avatars the row's half width is (2 * 88 - 24) / 2 = 76. Each failing case prints its
    // point.
    for (const Case& c : cases) {
        EXPECT_EQ(w.cursor_at(c.x, c.y), c.kind) << c.x << ", " << c.y;
    }
    // The pointer over a power button depends on hover state set by update_hover, not on position
    // alone.
    w.power.update_hover(1750, 1030);
    EXPECT_EQ(w.cursor_at(1750, 1030), CursorKind::Pointer);
}

TEST(ConnectToDaemon, AMissingSocketIsTheConnectErrorOverTheSystemOne) {
    test::TempDir dir;
    try {
        // Nothing is bound at this path in a fresh directory, so the connect fails with ENOENT.
        connect_to_daemon((dir.path() / "kelpdm.sock").string());
        FAIL() << "connected";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to connect to kelpdmd");
        // chain() holds the outer message first, then the system error text it wraps.
        ASSERT_EQ(e.chain().size(), 2u);
        EXPECT_EQ(e.chain()[1], os_error_text(ENOENT));
    }
}

TEST(ConnectToDaemon, ConnectsToAListeningSocket) {
    test::TempDir dir;
    const std::string path = (dir.path() / "kelpdm.sock").string();
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zero-initialised last byte stays as the
    // terminator.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server.get(), 1), 0);
    // A listening socket accepts the connection into its backlog, so no accept call is needed for
    // connect to succeed.
    const UniqueFd client = connect_to_daemon(path);
    EXPECT_TRUE(client);
}

}  // namespace
}  // namespace kelpdm::greeter
