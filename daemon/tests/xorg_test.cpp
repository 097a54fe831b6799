// The real Xorg with the dummy video driver on a free virtual terminal, and the console
// switch. These take the console: ctest runs them one at a time (RESOURCE_LOCK console), and
// each puts the console back on the terminal that was active before.
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "kelpdm/error.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/temp_dir.hpp"
#include "seat_support.hpp"
#include "vt.hpp"
#include "x11.hpp"

namespace kelpdmd::x11 {
namespace {

using kelpdm::test::LogCapture;
using kelpdm::test::TempDir;
using ::testing::HasSubstr;

bool connects_with_authority(const std::string& display, const std::string& authority) {
    ::setenv("XAUTHORITY", authority.c_str(), 1);
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    ::unsetenv("XAUTHORITY");
    return ok;
}

class Xorg : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = testing::console_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (::access(kXorgPath, X_OK) != 0) GTEST_SKIP() << "no " << kXorgPath;
        if (::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) {
            GTEST_SKIP() << "no dummy video driver (xserver-xorg-video-dummy)";
        }
        options.authority_dir = dir / "xauth";
        options.extra_args = {"-config",    KELPDM_XORG_DUMMY_CONFIG,
                              "-configdir", dir.mkdir("xorg.conf.d").string(),
                              "-logfile",   (dir / "Xorg.log").string()};
        stderr_path = dir / "stderr";
        sink.reset(::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        options.stderr_sink = sink.get();
    }
    void TearDown() override {
        if (HasFailure()) {
            std::ifstream in(stderr_path);
            std::cerr << "Xorg's standard error:\n" << in.rdbuf() << "\n";
        }
    }

    testing::RestoreConsole console;  // destroyed last: after the server has gone
    TempDir dir;
    XServerOptions options;
    std::filesystem::path stderr_path;
    kelpdm::UniqueFd sink;
};

TEST_F(Xorg, StartsOnAFreeTerminalAdmitsOnlyTheCookieAndStops) {
    ASSERT_TRUE(console.vt());
    LogCapture log;
    const std::uint32_t vt = vt::find_unused_vt();
    EXPECT_THAT(log.text(), HasSubstr("DEBUG kelpdmd::vt: Found unused VT: " + std::to_string(vt)));
    const std::string display = testing::free_display();
    pid_t pid;
    {
        XServer server = XServer::start(display, vt, options);
        pid = server.pid();
        EXPECT_TRUE(server.is_running());
        EXPECT_FALSE(connects_with_authority(display, "/dev/null"));
        EXPECT_TRUE(connects_with_authority(display, server.authority().string()));

        vt::switch_to_vt(vt);
        EXPECT_EQ(testing::active_vt(), vt);
        vt::switch_to_vt(*console.vt());
        EXPECT_EQ(testing::active_vt(), *console.vt());
        EXPECT_THAT(log.text(),
                    HasSubstr("INFO kelpdmd::vt: Switched to VT " + std::to_string(vt)));
    }
    EXPECT_TRUE(testing::process_gone(pid));
    EXPECT_THAT(log.text(), HasSubstr("Stopping X server x_display=" + display));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("WARN")));
}

// Other X servers know that a display is taken by its lock file, which a server that reports
// its readiness on a pipe does not make: the handle writes it, whether the server was given its
// display or chose it, and removes it with the server.
TEST_F(Xorg, HoldsTheLockFileOfItsDisplayWhetherGivenOrChosen) {
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen ? "chosen" : "given");
        const std::optional<std::string> asked =
            chosen ? std::nullopt : std::optional(testing::free_display());
        std::filesystem::path lock;
        {
            XServer server = XServer::start(asked, vt::find_unused_vt(), options);
            if (asked) {
                EXPECT_EQ(server.display(), *asked);
            }
            lock = "/tmp/.X" + xauth::display_number(server.display()) + "-lock";
            std::ifstream in(lock);
            pid_t pid = 0;
            in >> pid;
            EXPECT_EQ(pid, server.pid());
            EXPECT_TRUE(connects_with_authority(server.display(), server.authority().string()));
        }
        EXPECT_FALSE(std::filesystem::exists(lock));
    }
}

}  // namespace
}  // namespace kelpdmd::x11
