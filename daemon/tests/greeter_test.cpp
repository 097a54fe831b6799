// The greeter process on real programs: its environment, identity and cookie copy, and how it
// is ended. The account is a parameter: "nobody" stands in for the greeter's account.
#include "greeter.hpp"

#include <X11/Xauth.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

#include "kelpdm/error.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/temp_dir.hpp"
#include "seat_support.hpp"

namespace kelpdmd::greeter {
namespace {

using kelpdm::test::LogCapture;
using kelpdm::test::TempDir;
using kelpdmd::testing::eventually;
using kelpdmd::testing::exited_unreaped;
using kelpdmd::testing::process_gone;
using kelpdmd::testing::status_field;
using kelpdmd::testing::write_script;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::map<std::string, std::string> environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::map<std::string, std::string> env;
    for (std::string entry; std::getline(in, entry, '\0');) {
        const auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
}

struct Fixture {
    TempDir dir;
    GreeterOptions options;
    Fixture() {
        // The greeter's account must reach the programs in here.
        ::chmod(dir.path().c_str(), 0755);
        options.authority_dir = dir / "greeter-xauth";
    }
    std::string greeter(const std::string& body) {
        return write_script(dir, "greeter", body).string();
    }
};

TEST(GreeterProcess, RunsUnderItsAccountWithItsEnvironmentAndCookieCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    Fixture f;
    f.options.account = "nobody";
    const std::optional<Account> nobody = lookup_account("nobody");
    ASSERT_TRUE(nobody);
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    ::setenv("KELPDM_GREETER_TEST", "kept", 1);
    ::setenv("HOME", "/root", 1);
    const xauth::Cookie cookie = xauth::generate();
    LogCapture log;
    pid_t pid;
    std::filesystem::path authority;
    {
        GreeterProcess greeter =
            GreeterProcess::start(f.greeter("exec sleep 60\n"), ":42", cookie, f.options);
        pid = greeter.pid();
        EXPECT_TRUE(greeter.is_running());
        // One reading that holds the variables: while the script execs its program, the
        // environment reads as empty for a moment.
        std::map<std::string, std::string> env;
        ASSERT_TRUE(eventually([&] {
            env = environment_of(pid);
            return env.count("XAUTHORITY") == 1;
        }));
        EXPECT_EQ(env["DISPLAY"], ":42");
        EXPECT_EQ(env["XDG_SESSION_CLASS"], "greeter");
        EXPECT_EQ(env["XDG_SESSION_TYPE"], "x11");
        EXPECT_EQ(env["HOME"], nobody->home);
        EXPECT_EQ(env["USER"], "nobody");
        EXPECT_EQ(env["LOGNAME"], "nobody");
        EXPECT_EQ(env["KELPDM_GREETER_TEST"], "kept");
        EXPECT_EQ(env.count("NOTIFY_SOCKET"), 0u);
        const std::string uid = std::to_string(nobody->uid), gid = std::to_string(nobody->gid);
        EXPECT_EQ(status_field(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(status_field(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
        std::string groups;
        for (gid_t g : supplementary_groups("nobody", nobody->gid)) {
            groups += (groups.empty() ? "" : " ") + std::to_string(g);
        }
        EXPECT_EQ(status_field(pid, "Groups"), groups);
        EXPECT_NE(status_field(pid, "Groups"), status_field(::getpid(), "Groups"));

        // The copy of the cookie: the account's own, in the account's directory.
        authority = env["XAUTHORITY"];
        EXPECT_EQ(authority.parent_path(), f.options.authority_dir);
        struct stat st {};
        ASSERT_EQ(::stat(authority.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->uid);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::stat(f.options.authority_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        FILE* file = std::fopen(authority.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        Xauth* entry = XauReadAuth(file);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::string(entry->number, entry->number_length), "42");
        EXPECT_EQ(std::string(entry->data, entry->data_length),
                  std::string(cookie.bytes.begin(), cookie.bytes.end()));
        XauDisposeAuth(entry);
        std::fclose(file);
    }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(std::filesystem::exists(authority));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("DEBUG kelpdmd::greeter: Starting greeter as kelpdm user\n"));
    EXPECT_THAT(text, HasSubstr("INFO kelpdmd::greeter: Started greeter greeter=" +
                                (f.dir / "greeter").string() + " pid=" + std::to_string(pid)));
    EXPECT_THAT(text,
                HasSubstr("INFO kelpdmd::greeter: Killing greeter pid=" + std::to_string(pid)));
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(GreeterProcess, WithoutTheAccountRunsAsTheDaemonWithTheDaemonsXauthority) {
    Fixture f;
    f.options.account = "kelpdm-no-such-account";
    ::setenv("XAUTHORITY", "/daemon/xauthority", 1);
    ::setenv("HOME", "/daemon-home", 1);
    LogCapture log;
    GreeterProcess greeter =
        GreeterProcess::start(f.greeter("exec sleep 60\n"), ":3", std::nullopt, f.options);
    std::map<std::string, std::string> env;
    ASSERT_TRUE(eventually([&] {
        env = environment_of(greeter.pid());
        return env.count("DISPLAY") == 1;
    }));
    EXPECT_EQ(env["XAUTHORITY"], "/daemon/xauthority");
    EXPECT_EQ(env["HOME"], "/daemon-home");
    EXPECT_EQ(env["DISPLAY"], ":3");
    EXPECT_EQ(status_field(greeter.pid(), "Uid"), status_field(::getpid(), "Uid"));
    EXPECT_THAT(log.text(),
                HasSubstr("WARN kelpdmd::greeter: kelpdm user not found, running greeter as "
                          "current user\n"));
    EXPECT_FALSE(std::filesystem::exists(f.options.authority_dir));
    ::unsetenv("XAUTHORITY");
}

TEST(GreeterProcess, ACommandWithAnArgumentFailsToSpawn) {
    Fixture f;
    f.options.account = "kelpdm-no-such-account";
    const std::string command = f.greeter("exec sleep 60\n") + " --debug";
    try {
        GreeterProcess::start(command, ":0", xauth::generate(), f.options);
        ADD_FAILURE() << "started";
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "Failed to spawn greeter");
        EXPECT_EQ(e.os_error(), ENOENT);
    }
    // No cookie copy is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(f.options.authority_dir));
}

TEST(GreeterProcess, AGreeterIgnoringSigtermIsKilledAfterThePause) {
    Fixture f;
    f.options.account = "kelpdm-no-such-account";
    const auto ready = f.dir / "ready";
    GreeterProcess greeter = GreeterProcess::start(
        f.greeter("trap '' TERM\ntouch " + ready.string() + "\nexec sleep 60\n"), ":0",
        std::nullopt, f.options);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
    const pid_t pid = greeter.pid();
    LogCapture log;
    const auto began = steady_clock::now();
    EXPECT_NO_THROW(greeter.kill());
    EXPECT_GE(steady_clock::now() - began, 200ms);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(greeter.is_running());
    // A second kill sends nothing, still pauses, and succeeds.
    EXPECT_NO_THROW(greeter.kill());
    EXPECT_THAT(log.text(), Not(HasSubstr("WARN")));
}

TEST(GreeterProcess, AGreeterThatExitedIsReapedWithoutWarning) {
    Fixture f;
    f.options.account = "kelpdm-no-such-account";
    LogCapture log;
    pid_t by_kill, by_drop;
    {
        GreeterProcess greeter =
            GreeterProcess::start(f.greeter("exit 0\n"), ":0", std::nullopt, f.options);
        by_kill = greeter.pid();
        ASSERT_TRUE(eventually([&] { return exited_unreaped(by_kill); }));
        EXPECT_NO_THROW(greeter.kill());
        EXPECT_TRUE(process_gone(by_kill));
    }
    {
        GreeterProcess greeter =
            GreeterProcess::start(f.greeter("exit 0\n"), ":0", std::nullopt, f.options);
        by_drop = greeter.pid();
        ASSERT_TRUE(eventually([&] { return exited_unreaped(by_drop); }));
    }
    EXPECT_TRUE(process_gone(by_drop));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Killing greeter pid=" + std::to_string(by_kill)));
    // The drop only reaps: no kill, no warning.
    EXPECT_THAT(text, Not(HasSubstr("Killing greeter pid=" + std::to_string(by_drop))));
    EXPECT_THAT(text, Not(HasSubstr("Failed to kill greeter")));
}

}  // namespace
}  // namespace kelpdmd::greeter
