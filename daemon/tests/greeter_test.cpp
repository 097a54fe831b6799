// The greeter process on real programs: its environment, identity and cookie copy, and how it
// is ended. The account is a parameter: an account of this test process's own stands in for
// the greeter's, with a user id that nothing else on the machine has, since ending a greeter
// ends every process of its account.
#include "greeter.hpp"

#include <X11/Xauth.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "kelpdm/error.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/private_accounts.hpp"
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

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* kAccount = "kelpgreet";

// The private world of this test process, made before anything else runs: the stand-in
// account in its own /etc/passwd and /etc/group, under a user id drawn at random from a range
// that no account of the machine uses.
struct World {
    TempDir base;
    uid_t uid = 0;
    std::string skip_reason;

    World() {
        if (::geteuid() != 0) {
            skip_reason = "needs root to change identity";
            return;
        }
        std::random_device random;
        uid = 0x5e000000u + random() % 0x00ffffffu;
        const std::string id = std::to_string(uid), extra = std::to_string(uid + 1);
        // Allowed here: the process has no other thread yet.
        skip_reason = kelpdm::test::enter_private_accounts(
            base,
            std::string(kAccount) + ":x:" + id + ":" + id +
                ":Greeter Test:/nonexistent:/usr/sbin/nologin\n",
            std::string(kAccount) + ":x:" + id + ":\nkelpgreetx:x:" + extra + ":" + kAccount +
                "\n");
    }
};

World& world() {
    static World w;
    return w;
}

#define REQUIRE_WORLD()                                                        \
    do {                                                                       \
        if (!world().skip_reason.empty()) GTEST_SKIP() << world().skip_reason; \
    } while (0)

// A live process (not a zombie) whose real, effective or saved user id is `uid`.
bool any_process_of(uid_t uid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const std::string state = status_field(pid, "State");
        if (state.empty() || state[0] == 'Z' || state[0] == 'X' || state == "<missing>") continue;
        unsigned long real = 0, effective = 0, saved = 0;
        if (std::sscanf(status_field(pid, "Uid").c_str(), "%lu %lu %lu", &real, &effective,
                        &saved) == 3 &&
            (real == uid || effective == uid || saved == uid)) {
            return true;
        }
    }
    return false;
}

// Running, as opposed to gone or a zombie that no one has reaped yet.
bool alive(pid_t pid) {
    const std::string state = status_field(pid, "State");
    return state != "<missing>" && !state.empty() && state[0] != 'Z' && state[0] != 'X';
}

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
    REQUIRE_WORLD();
    Fixture f;
    f.options.account = kAccount;
    const std::optional<Account> account = lookup_account(kAccount);
    ASSERT_TRUE(account);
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
        EXPECT_EQ(env["HOME"], account->home);
        EXPECT_EQ(env["USER"], kAccount);
        EXPECT_EQ(env["LOGNAME"], kAccount);
        EXPECT_EQ(env["KELPDM_GREETER_TEST"], "kept");
        EXPECT_EQ(env.count("NOTIFY_SOCKET"), 0u);
        const std::string uid = std::to_string(account->uid), gid = std::to_string(account->gid);
        EXPECT_EQ(status_field(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(status_field(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
        std::string groups;
        for (gid_t g : supplementary_groups(kAccount, account->gid)) {
            groups += (groups.empty() ? "" : " ") + std::to_string(g);
        }
        EXPECT_EQ(status_field(pid, "Groups"), groups);
        EXPECT_NE(status_field(pid, "Groups"), status_field(::getpid(), "Groups"));

        // The copy of the cookie: the account's own, in a directory of root's.
        authority = env["XAUTHORITY"];
        EXPECT_EQ(authority.parent_path(), f.options.authority_dir);
        struct stat st {};
        ASSERT_EQ(::stat(authority.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, account->uid);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::stat(f.options.authority_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0711u);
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

// What a greeter leaves behind goes with it: as its account, every process of the account,
// also one that left the greeter's process group and session; as root (no account), the
// processes of its group.
TEST(GreeterProcess, NothingItStartedOutlivesIt) {
    REQUIRE_WORLD();
    struct Case {
        const char* name;
        bool as_account;
        const char* orphan;  // the shell command that leaves a process behind
        bool exits_itself;   // the greeter exits at once (then the drop ends it), else kill()
    };
    const Case cases[] = {
        {"own session, killed", true, "setsid sleep 60", false},
        {"own session, exited", true, "setsid sleep 60", true},
        {"in its group, killed, as root", false, "sleep 60", false},
        {"in its group, exited, as root", false, "sleep 60", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.options.account = c.as_account ? kAccount : "kelpdm-no-such-account";
        // Where the greeter, as its account, can write.
        const auto out = f.dir.mkdir("out");
        ::chmod(out.c_str(), 01777);
        const auto orphan_pid = out / "orphan";
        // Double-forked: the background subshell's child is reparented once the subshell ends.
        const std::string body = "( " + std::string(c.orphan) + " >/dev/null 2>&1 & echo $! > " +
                                 orphan_pid.string() + ".tmp; mv " + orphan_pid.string() + ".tmp " +
                                 orphan_pid.string() + " )\n" +
                                 (c.exits_itself ? "exit 0\n" : "exec sleep 60\n");
        pid_t orphan = -1;
        {
            GreeterProcess greeter =
                GreeterProcess::start(f.greeter(body), ":0", std::nullopt, f.options);
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(orphan_pid); }));
            orphan = std::stoi(read_file(orphan_pid));
            ASSERT_TRUE(alive(orphan));
            if (c.exits_itself) {
                ASSERT_TRUE(eventually([&] { return exited_unreaped(greeter.pid()); }));
            } else {
                EXPECT_NO_THROW(greeter.kill());
            }
        }
        // SIGKILL has been sent to it; as the account's, it has also been seen to die.
        if (c.as_account) {
            EXPECT_FALSE(alive(orphan));
        } else {
            EXPECT_TRUE(eventually([&] { return !alive(orphan); }, 2s));
        }
        if (c.as_account) {
            EXPECT_FALSE(any_process_of(world().uid));
        }
        if (alive(orphan)) ::kill(orphan, SIGKILL);
    }
}

TEST(EndProcessesOf, EndsEveryProcessOfTheAccountAndNeverSignalsAsRoot) {
    REQUIRE_WORLD();
    const uid_t uid = world().uid;
    // Processes of the account that no greeter started, one of them busy forking.
    std::vector<pid_t> started;
    for (const char* command : {"exec sleep 60", "while :; do sleep 0.01 & done"}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
            ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        started.push_back(pid);
    }
    ASSERT_TRUE(eventually([&] { return any_process_of(uid); }));
    EXPECT_NO_THROW(end_processes_of(uid, uid));
    EXPECT_FALSE(any_process_of(uid));
    for (pid_t pid : started) ::waitpid(pid, nullptr, 0);

    try {
        end_processes_of(0, 0);
        ADD_FAILURE() << "signalled as root";
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "Failed to end the processes of the greeter's account");
    }
    EXPECT_EQ(::kill(::getpid(), 0), 0);
}

// Runs `body` as `uid` in a child of the test; returns its pid.
template <class F>
pid_t start_as(uid_t uid, F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        body();
        ::_exit(0);
    }
    return pid;
}

// Whatever the account's processes do to the sweep (stop the sweeping child, which they may
// signal once it has their identity, or kill it), it ends, and ends them. The sweep runs in a
// child of the test, so that one that never ends fails the test instead of hanging it.
TEST(EndProcessesOf, NoProcessOfTheAccountHoldsTheSweepUp) {
    REQUIRE_WORLD();
    const uid_t uid = world().uid;
    for (const int signal : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        // kill(-1) spares the caller: everything else the account may signal gets it, for ever.
        const pid_t looper = start_as(uid, [signal] {
            for (;;) ::kill(-1, signal);
        });
        ASSERT_TRUE(eventually([&] { return any_process_of(uid); }));
        const pid_t sweep = ::fork();
        if (sweep == 0) {
            try {
                end_processes_of(uid, uid);
            } catch (const kelpdm::Error&) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        const bool ended = eventually([&] { return exited_unreaped(sweep); }, 10s);
        EXPECT_TRUE(ended) << "the sweep still runs after 10 s";
        if (!ended) {
            ::kill(sweep, SIGKILL);
            // What the sweep left, its stopped child among them.
            eventually([&] {
                for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                    const std::string name = entry.path().filename();
                    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                    const std::string ids = status_field(std::stoi(name), "Uid");
                    if (ids.rfind(std::to_string(uid) + "\t", 0) == 0) {
                        ::kill(std::stoi(name), SIGKILL);
                    }
                }
                return !any_process_of(uid);
            });
        }
        int status = 0;
        ::waitpid(sweep, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(alive(looper));
        EXPECT_FALSE(any_process_of(uid));
        ::kill(looper, SIGKILL);
        ::waitpid(looper, nullptr, 0);
    }
}

// Nothing the account can do in the directory of its cookie copies stops the next greeter.
TEST(GreeterProcess, TamperingInTheCopysDirectoryDoesNotStopTheNextGreeter) {
    REQUIRE_WORLD();
    Fixture f;
    f.options.account = kAccount;
    const uid_t uid = world().uid;
    std::filesystem::path first;
    {
        GreeterProcess greeter =
            GreeterProcess::start(f.greeter("exec sleep 60\n"), ":7", xauth::generate(), f.options);
        ASSERT_TRUE(eventually([&] {
            first = environment_of(greeter.pid())["XAUTHORITY"];
            return !first.empty();
        }));
        // As the account: links where the next copies would go (the number at the end of the
        // name counts up), a directory in the way, the directory's mode.
        const std::string name = first.filename();
        const std::size_t digits = name.find_last_not_of("0123456789") + 1;
        const unsigned next = std::stoul(name.substr(digits));
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
            int done = 0;
            for (unsigned k = next + 1; k < next + 4; ++k) {
                const auto path =
                    first.parent_path() / (name.substr(0, digits) + std::to_string(k));
                done += ::symlink("/etc/shadow", path.c_str()) == 0;
                done += ::mkdir((path.string() + "-dir").c_str(), 0700) == 0;
            }
            done += ::chmod(first.parent_path().c_str(), 0) == 0;
            done += ::unlink(first.c_str()) == 0;
            ::_exit(done);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the account changed the directory";
    }
    GreeterProcess greeter =
        GreeterProcess::start(f.greeter("exec sleep 60\n"), ":7", xauth::generate(), f.options);
    std::filesystem::path second;
    ASSERT_TRUE(eventually([&] {
        second = environment_of(greeter.pid())["XAUTHORITY"];
        return !second.empty();
    }));
    struct stat st {};
    ASSERT_EQ(::lstat(second.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(::lstat("/etc/shadow", &st), 0);
    EXPECT_NE(st.st_uid, uid);
}

// Only a missing account runs the greeter as root; a lookup that fails is a failed start.
TEST(GreeterProcess, AFailedAccountLookupIsAFailedStart) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors (a pipe to probe memory) while none is left.
    GTEST_SKIP() << "the sanitizer runtime cannot run without descriptors";
#endif
    REQUIRE_WORLD();
    Fixture f;
    const std::string greeter = f.greeter("exec sleep 60\n");
    // The password file alone: a further source (such as systemd's) would answer "no such
    // account" when the file cannot be opened.
    const auto nsswitch = f.dir.write("nsswitch.conf", "passwd: files\ngroup: files\n");
    ASSERT_EQ(::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0);
    lookup_account("root");  // the C library takes the new configuration while it can
    LogCapture log;
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // No descriptor left: the password database cannot be opened.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    std::optional<kelpdm::Error> failure;
    try {
        GreeterProcess started = GreeterProcess::start(greeter, ":0", std::nullopt, f.options);
    } catch (const kelpdm::Error& e) {
        failure = e;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::umount("/etc/nsswitch.conf");
    lookup_account("root");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "Failed to spawn greeter");
    ASSERT_GE(failure->chain().size(), 3u) << failure->chain().back();
    EXPECT_EQ(failure->chain()[1], "Failed to look up the account kelpdm");
    EXPECT_EQ(failure->os_error(), EMFILE);
    EXPECT_THAT(log.text(), Not(HasSubstr("kelpdm user not found")));
}

}  // namespace
}  // namespace kelpdmd::greeter
