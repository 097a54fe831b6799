// The X server handle against stand-in servers: Xvfb behind a small script (a real X server
// with real authorization, needing no terminal), and scripts that die or never answer.
#include "x11.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "kelpdm/error.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/temp_dir.hpp"
#include "seat_support.hpp"
#include "vt.hpp"

namespace kelpdmd::x11 {
namespace {

using kelpdm::test::LogCapture;
using kelpdm::test::TempDir;
using kelpdmd::testing::abstract_bound;
using kelpdmd::testing::eventually;
using kelpdmd::testing::free_display;
using kelpdmd::testing::process_gone;
using kelpdmd::testing::write_script;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Xvfb gets the arguments the daemon gives Xorg without the terminal options, which it does
// not know: the display (when there is one), the authority file and the readiness report
// (-displayfd) go through as they are.
constexpr const char* kXvfbWrapper =
    "n=$#\nfor a in \"$@\"; do\n"
    "    case \"$a\" in vt[0-9]*|-keeptty|-novtswitch) ;; *) set -- \"$@\" \"$a\" ;; esac\n"
    "done\nshift $n\nexec Xvfb \"$@\"\n";

// A socket bound at `name` (a path, or an abstract name after "@") by another account (uid
// 65534 when the test runs as root), listening and never answering: what the client
// library's connect reaches is accepted by the kernel and then left waiting for ever.
class Squatter {
  public:
    explicit Squatter(const std::string& name) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path));
        if (name[0] == '@') address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                ::listen(s, 16) != 0) {
                ::_exit(2);
            }
            [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c;
        const bool bound = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (!bound) {
            ::waitpid(pid_, nullptr, 0);
            throw std::runtime_error("the squatter could not bind " + name);
        }
    }
    ~Squatter() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

  private:
    pid_t pid_ = -1;
};

std::string display_socket(const std::filesystem::path& lock_dir, const std::string& display) {
    return (lock_dir / ".X11-unix" / ("X" + display.substr(1))).string();
}

bool connects(const std::string& display, const xcb_auth_info_t* auth) {
    xcb_connection_t* c = xcb_connect_to_display_with_auth_info(
        display.c_str(), const_cast<xcb_auth_info_t*>(auth), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

// A client that finds its authorization the ordinary way, through XAUTHORITY.
bool connects_with_authority(const std::string& display, const std::string& authority) {
    const char* saved = std::getenv("XAUTHORITY");
    const std::string keep = saved ? saved : "";
    ::setenv("XAUTHORITY", authority.c_str(), 1);
    const bool ok = connects(display, nullptr);
    if (saved) {
        ::setenv("XAUTHORITY", keep.c_str(), 1);
    } else {
        ::unsetenv("XAUTHORITY");
    }
    return ok;
}

struct Fixture {
    TempDir dir;
    XServerOptions options;
    Fixture() {
        options.authority_dir = dir / "xauth";
        options.stderr_sink = -1;
    }
    std::string message_of_start(const std::optional<std::string>& display) {
        try {
            XServer::start(display, 7, options);
        } catch (const kelpdm::Error& e) {
            return e.message() + (e.chain().size() > 1 ? " / " + e.chain()[1] : "");
        }
        return "<started>";
    }
};

TEST(XorgArguments, AreTheFixedListWithTheAuthorityFile) {
    EXPECT_THAT(xorg_arguments(":1", 2, "/run/kelpdm/xauth/X1"),
                ElementsAre(":1", "vt2", "-keeptty", "-noreset", "-novtswitch", "-nolisten", "tcp",
                            "-auth", "/run/kelpdm/xauth/X1", "-displayfd", "3"));
    EXPECT_EQ(xorg_arguments(":0", 7, "/a")[1], "vt7");
    // Without a display the server chooses one and reports it.
    EXPECT_THAT(xorg_arguments(std::nullopt, 7, "/a"),
                ElementsAre("vt7", "-keeptty", "-noreset", "-novtswitch", "-nolisten", "tcp",
                            "-auth", "/a", "-displayfd", "3"));
}

int first_unbound(int from) {
    while (abstract_bound(from)) ++from;
    return from;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Without a display the server takes the first one whose name nobody holds, even one that
// another account took a moment ago, and holds the display's lock file as other X servers
// expect: a lock of another account's at that display (which holds no socket of it) gives way.
TEST(XServer, WithoutADisplayTakesTheFirstFreeOneAndHoldsItsLock) {
    Fixture f;
    f.options.program = write_script(f.dir, "xvfb", kXvfbWrapper);
    const int held = first_unbound(0);
    Squatter squatter("@/tmp/.X11-unix/X" + std::to_string(held));
    const int expected = first_unbound(held + 1);
    const auto lock = std::filesystem::path("/tmp") / (".X" + std::to_string(expected) + "-lock");
    // A claim of the display by a process that holds none of it: here the test's own pid.
    const std::string claim = fmt::format("{:>10}\n", ::getpid());
    std::ofstream(lock) << claim;
    struct Unclaim {
        std::filesystem::path lock;
        std::string claim;
        ~Unclaim() {
            if (read_file(lock) == claim) std::filesystem::remove(lock);
        }
    } unclaim{lock, claim};
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    LogCapture log;
    pid_t pid;
    std::filesystem::path authority;
    {
        XServer server = XServer::start(std::nullopt, 7, f.options);
        pid = server.pid();
        authority = server.authority();
        const std::string display = ":" + std::to_string(expected);
        ASSERT_EQ(server.display(), display);
        EXPECT_EQ(authority, f.options.authority_dir / ("X" + std::to_string(expected)));
        EXPECT_TRUE(connects_with_authority(display, authority.string()));
        EXPECT_FALSE(connects_with_authority(display, "/dev/null"));
        // The server's own file stays beside the clients' one: while it has read no cookie
        // (and it reads them only when its first client comes), it admits everyone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.options.authority_dir),
                                std::filesystem::directory_iterator()),
                  2);
        // The lock holds the server's pid.
        struct stat st {};
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_EQ(read_file(lock), fmt::format("{:>10}\n", pid));
        EXPECT_THAT(
            log.text(),
            HasSubstr("INFO kelpdmd::x11: Started Xorg vt=7 pid=" + std::to_string(pid) + "\n"));
        EXPECT_THAT(log.text(), HasSubstr("INFO kelpdmd::x11: X server chose display x_display=" +
                                          display + " pid=" + std::to_string(pid) + "\n"));
    }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_TRUE(std::filesystem::is_empty(f.options.authority_dir));
    EXPECT_THAT(log.text(), Not(HasSubstr("WARN")));
}

TEST(XServer, StartsReadyAdmitsOnlyTheCookieAndStops) {
    Fixture f;
    f.options.program = write_script(f.dir, "xvfb", kXvfbWrapper);
    const std::string display = free_display();
    LogCapture log;
    pid_t pid;
    std::filesystem::path authority;
    {
        XServer server = XServer::start(display, 7, f.options);
        pid = server.pid();
        authority = server.authority();
        EXPECT_EQ(server.display(), display);
        EXPECT_EQ(server.vt(), 7u);
        EXPECT_TRUE(server.is_running());

        // The authority file sits in a root-only directory.
        struct stat st {};
        ASSERT_EQ(::stat(authority.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::stat(f.options.authority_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        // No cookie, a wrong cookie: refused. The file's cookie: admitted.
        EXPECT_FALSE(connects_with_authority(display, "/dev/null"));
        static char name[] = "MIT-MAGIC-COOKIE-1";
        char wrong[16] = {};
        xcb_auth_info_t bad{sizeof name - 1, name, sizeof wrong, wrong};
        EXPECT_FALSE(connects(display, &bad));
        EXPECT_TRUE(connects_with_authority(display, authority.string()));
        std::string cookie(server.cookie().bytes.begin(), server.cookie().bytes.end());
        xcb_auth_info_t good{sizeof name - 1, name, 16, cookie.data()};
        EXPECT_TRUE(connects(display, &good));
    }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(std::filesystem::exists(authority));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("INFO kelpdmd::x11: Started Xorg x_display=" + display +
                                " vt=7 pid=" + std::to_string(pid) + "\n"));
    EXPECT_THAT(text, HasSubstr("DEBUG kelpdmd::x11: X server ready x_display=" + display + "\n"));
    EXPECT_THAT(text, HasSubstr(" INFO kelpdmd::x11: Stopping X server x_display=" + display));
    EXPECT_THAT(text, Not(HasSubstr("WARN")));
}

TEST(XServer, AServerThatDiesAtOnceFailsStartupQuickly) {
    Fixture f;
    f.options.program = write_script(f.dir, "dies", "exit 1\n");
    LogCapture log;
    const auto began = steady_clock::now();
    EXPECT_EQ(f.message_of_start(free_display()), "X server process died during startup");
    EXPECT_LT(steady_clock::now() - began, 2s);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Started Xorg"));
    EXPECT_THAT(text, HasSubstr("Stopping X server"));
    EXPECT_THAT(text, Not(HasSubstr("WARN")));
    // The authority file went with the handle.
    EXPECT_TRUE(std::filesystem::is_empty(f.options.authority_dir));
}

// The report is the server's own word on its own display: anything else is no readiness.
TEST(XServer, AReportOfAnotherDisplayOrNoNumberIsAFailedStart) {
    struct Case {
        const char* what;
        std::string report;
        std::string error;
        bool chooses = false;  // started without a display
    };
    const std::string display = free_display();
    const Case cases[] = {
        {"another display", "999\\n", "X server reported display :999 instead of " + display},
        {"no end of line", "0123456789abcdefghij", "X server sent a malformed readiness report"},
        {"dies after a partial report", "1", "X server process died during startup"},
        {"no number, display chosen", "x1\\n", "X server sent a malformed readiness report", true},
        {"empty, display chosen", "\\n", "X server sent a malformed readiness report", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const bool stays = c.report != "1";
        f.options.program = write_script(
            f.dir, "reports", "printf '" + c.report + "' >&3\n" + (stays ? "exec sleep 60\n" : ""));
        LogCapture log;
        const auto began = steady_clock::now();
        EXPECT_EQ(f.message_of_start(c.chooses ? std::nullopt : std::optional(display)), c.error);
        EXPECT_LT(steady_clock::now() - began, 2s);
        EXPECT_THAT(log.text(), Not(HasSubstr("X server ready")));
        EXPECT_THAT(log.text(), HasSubstr("Stopping X server"));
    }
}

TEST(XServer, AMissingProgramFailsToSpawnAndStopsNothing) {
    Fixture f;
    f.options.program = (f.dir / "no-such-xorg").string();
    LogCapture log;
    EXPECT_EQ(f.message_of_start(free_display()),
              "Failed to spawn Xorg / " + kelpdm::os_error_text(ENOENT));
    EXPECT_THAT(log.text(), Not(HasSubstr("Stopping X server")));
    EXPECT_TRUE(std::filesystem::is_empty(f.options.authority_dir));
}

// A stand-in that listens on the display's socket and accepts every connection but never
// answers (nor reports readiness): the wait ends at its limit, not at the whim of a client
// connection.
TEST(XServer, AServerThatAcceptsAndNeverAnswersIsStoppedAfterTenSeconds) {
    Fixture f;
    const std::string display = free_display();
    const std::string socket = "@" + display_socket("/tmp", display);
    // Ignores SIGTERM, so only the SIGKILL after the pause ends it.
    const auto marker = f.dir / "pid";
    f.options.program = write_script(f.dir, "silent",
                                     "trap '' TERM\necho $$ > " + marker.string() +
                                         "\nexec /usr/bin/python3 -c '\n"
                                         "import socket, sys\n"
                                         "s = socket.socket(socket.AF_UNIX)\n"
                                         "s.bind(\"\\0\" + sys.argv[1][1:])\n"
                                         "s.listen(16)\n"
                                         "kept = []\n"
                                         "while True:\n"
                                         "    kept.append(s.accept())\n"
                                         "' " +
                                         socket + "\n");
    LogCapture log;
    const auto began = steady_clock::now();
    EXPECT_EQ(f.message_of_start(display), "X server failed to become ready within 10s");
    const auto took = steady_clock::now() - began;
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 12s);
    std::ifstream in(marker);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_THAT(log.text(), HasSubstr("Stopping X server"));
}

// The display's socket is held by another account, which never answers: the server cannot
// listen there and dies, and that is what the start reports, at once.
TEST(XServer, AServerWhoseDisplayIsHeldByAnotherAccountIsReportedDead) {
    for (const bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "abstract and file socket" : "abstract socket");
        Fixture f;
        f.options.program = write_script(f.dir, "xvfb", kXvfbWrapper);
        const std::string display = free_display();
        const std::string socket = display_socket("/tmp", display);
        Squatter abstract("@" + socket);
        std::optional<Squatter> file;
        if (with_file) {
            std::filesystem::create_directories("/tmp/.X11-unix");
            std::error_code ignored;
            std::filesystem::remove(socket, ignored);
            file.emplace(socket);
        }
        LogCapture log;
        const auto began = steady_clock::now();
        EXPECT_EQ(f.message_of_start(display), "X server process died during startup");
        EXPECT_LT(steady_clock::now() - began, 5s);
        EXPECT_THAT(log.text(), Not(HasSubstr("X server ready")));
        file.reset();
        std::error_code ignored;
        if (with_file) std::filesystem::remove(socket, ignored);
    }
}

TEST(XServer, AChattyServerNeverBlocksOnItsStandardError) {
    Fixture f;
    // Far more than a pipe holds, before the server even starts.
    f.options.program =
        write_script(f.dir, "chatty",
                     "dd if=/dev/zero bs=1M count=8 >&2 2>/dev/null\necho done-talking >&2\n" +
                         std::string(kXvfbWrapper));
    const auto sink_path = f.dir / "stderr";
    kelpdm::UniqueFd sink(::open(sink_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    f.options.stderr_sink = sink.get();
    {
        XServer server = XServer::start(free_display(), 7, f.options);
        EXPECT_TRUE(server.is_running());
    }
    // Everything the server wrote was passed on.
    EXPECT_GE(std::filesystem::file_size(sink_path), 8u << 20);
    std::ifstream in(sink_path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("done-talking"), std::string::npos);
}

TEST(XServer, DroppingAServerThatAlreadyExitedReapsItAtOnceWithoutWarning) {
    Fixture f;
    f.options.program = write_script(f.dir, "xvfb", kXvfbWrapper);
    LogCapture log;
    std::optional<XServer> server;
    server.emplace(XServer::start(free_display(), 7, f.options));
    const pid_t pid = server->pid();
    ::kill(pid, SIGTERM);  // it ends cleanly, taking its lock file with it
    // Wait until it is a zombie, without reaping it.
    ASSERT_TRUE(eventually([&] { return kelpdmd::testing::exited_unreaped(pid); }));
    // A server that has gone costs no pause: the next one may start at once.
    const auto began = steady_clock::now();
    server.reset();
    EXPECT_LT(steady_clock::now() - began, 250ms);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_THAT(log.text(), HasSubstr("Stopping X server"));
    EXPECT_THAT(log.text(), Not(HasSubstr("WARN")));
}

TEST(Vt, ConsoleErrorsCarryTheSystemError) {
    try {
        vt::find_unused_vt("/nonexistent/tty0");
        ADD_FAILURE();
    } catch (const kelpdm::Error& e) {
        EXPECT_THAT(e.chain(),
                    ElementsAre("Failed to open /nonexistent/tty0", kelpdm::os_error_text(ENOENT)));
    }
    // A device that is no console: every ioctl fails.
    try {
        vt::find_unused_vt("/dev/null");
        ADD_FAILURE();
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "VT_OPENQRY ioctl failed: " + kelpdm::os_error_text(ENOTTY));
    }
    LogCapture log;
    try {
        vt::switch_to_vt(3, "/dev/null");
        ADD_FAILURE();
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "VT_ACTIVATE failed for VT 3: " + kelpdm::os_error_text(ENOTTY));
    }
    EXPECT_THAT(log.text(), Not(HasSubstr("Switched")));
}

}  // namespace
}  // namespace kelpdmd::x11
