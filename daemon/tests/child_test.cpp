/*
 * Tests ChildProcess::spawn and its helpers against real processes, reading each child's open
 * descriptors, environment, signal masks and credentials back through /proc. SignalState puts the
 * test process into a daemon-like signal state and restores it afterwards, so a test can show that
 * a child still starts with default signal handling. Sleeper keeps a `sleep 60` child alive for
 * inspection and kills and reaps it when it goes out of scope. Other tests cover failures before
 * exec, PATH lookup, identity changes, waiting and reaping, and inherited_environment's edits.
 * supplementary_groups is tested against a bind-mounted /etc/group in a private mount namespace.
 */
#include "child.hpp"
#include <sys/syscall.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kelpdm/error.hpp"
#include "kelpdm_test/temp_dir.hpp"
#include "seat_support.hpp"

namespace kelpdmd {
namespace {

using kelpdm::test::TempDir;
using kelpdmd::testing::status_field;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Each entry in /proc/<pid>/fd is named by a descriptor number that the process has open.
std::set<int> open_descriptors(pid_t pid) {
    std::set<int> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

std::vector<std::string> process_environment(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> env;
    // /proc/<pid>/environ separates its entries with NUL bytes.
    for (std::string entry; std::getline(in, entry, '\0');) env.push_back(entry);
    return env;
}

std::string link_target(const std::string& path) {
    std::error_code ec;
    // The error_code overload gives an empty path on failure instead of throwing.
    return std::filesystem::read_symlink(path, ec).string();
}

// A running `sleep`, ended by its pid when the test is done.
SpawnOptions sleeping(SpawnOptions options) {
    options.program = "sleep";
    options.args = {"60"};
    return options;
}
// Holds the child for a test's scope; the destructor kills it and waits, so no unreaped child is
// left behind.
struct Sleeper {
    ChildProcess child;
    explicit Sleeper(SpawnOptions options)
        : child(ChildProcess::spawn(sleeping(std::move(options)))) {}
    ~Sleeper() {
        child.signal(SIGKILL);
        child.wait();
    }
};

// Undoes what a test did to the process's signal state.
// The first of the two real-time signals (32 and 33) that glibc reserves for itself.
constexpr int SIGRTMIN_RESERVED = 32;

// The kernel's form of a signal action, for the signals the C library keeps to itself.
struct RawAction {
    // The fields follow the kernel's layout for rt_sigaction: handler, flags, restorer, then a
    // 64-bit mask whose size is passed as the call's last argument.
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

struct SignalState {
    struct sigaction saved_pipe {};
    sigset_t saved_mask{};
    RawAction saved_reserved[2]{};
    SignalState() {
        // A parent of the daemon may leave even the C library's reserved signals ignored.
        const RawAction ignore_raw{SIG_IGN, 0, nullptr, 0};
        // Both reserved signals are set to ignored through the raw system call, and their previous
        // actions are kept for the destructor.
        for (int i = 0; i < 2; ++i) {
            ::syscall(SYS_rt_sigaction, SIGRTMIN_RESERVED + i, &ignore_raw, &saved_reserved[i],
                      sizeof ignore_raw.mask);
        }
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &saved_pipe);
        // The mask change is per thread, and spawn runs on this thread, so the child must undo it
        // to start with nothing blocked.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigaddset(&block, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask);
    }
    ~SignalState() {
        // Puts back the reserved signals' actions, SIGPIPE's action and the thread's signal mask,
        // in the same order as the constructor set them.
        for (int i = 0; i < 2; ++i) {
            ::syscall(SYS_rt_sigaction, SIGRTMIN_RESERVED + i, &saved_reserved[i], nullptr,
                      sizeof saved_reserved[i].mask);
        }
        ::sigaction(SIGPIPE, &saved_pipe, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    }
};

TEST(ChildProcess, StartsWithOnlyTheStandardDescriptorsDefaultSignalsAndNoNotifySocket) {
    // NOTIFY_SOCKET is set, and a descriptor is left open without close-on-exec, so that the child
    // can be shown to drop both.
    SignalState daemon_like;  // SIGPIPE ignored and signals blocked, as in the daemon
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    // A descriptor some library opened without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A number of 3 or more shows that the leaked descriptor is not a standard one, so its absence
    // in the child means something.
    ASSERT_GE(leaked, 3);

    SpawnOptions options;
    options.environment = inherited_environment({{"KELPDM_CHILD_TEST", "1"}});
    options.stdout_to_null = true;
    options.stderr_to_pipe = true;
    {
        Sleeper sleeper(options);
        const pid_t pid = sleeper.child.pid();
        // `sleep` opens and closes files of its own while it starts (the locale), so the
        // descriptors are read once it has settled; a leaked one would stay.
        EXPECT_TRUE(kelpdmd::testing::eventually(
            [&] {
                return open_descriptors(pid) == std::set<int>{0, 1, 2};
            },
            std::chrono::seconds(5)))
            << "descriptors: " << ::testing::PrintToString(open_descriptors(pid));
        EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
        EXPECT_THAT(link_target("/proc/" + std::to_string(pid) + "/fd/2"),
                    ::testing::StartsWith("pipe:"));
        // All-zero masks: the child blocks and ignores nothing, although the parent ignores and
        // blocks signals.
        EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
        EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
        const auto env = process_environment(pid);
        EXPECT_THAT(env, Contains("KELPDM_CHILD_TEST=1"));
        EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) {
            // rfind(prefix, 0) == 0 is a prefix test; the variable must be gone even though the
            // parent has it set.
            return e.rfind("NOTIFY_SOCKET=", 0) == 0;
        }));
        EXPECT_GE(sleeper.child.pidfd(), 0);
        // The pidfd stays in the parent and must not leak into processes it execs later.
        EXPECT_TRUE(::fcntl(sleeper.child.pidfd(), F_GETFD) & FD_CLOEXEC);
    }
    ::close(leaked);
    ::unsetenv("NOTIFY_SOCKET");
}

// The X server's readiness report: one pipe end as descriptor 3, whatever number it has in
// the daemon (3 itself included), and still nothing else.
TEST(ChildProcess, GivesTheReportDescriptorAsThreeAndNothingElse) {
    // The first pass gives the report pipe a higher descriptor; the second puts it on descriptor 3
    // itself.
    for (const bool at_three : {false, true}) {
        SCOPED_TRACE(at_three ? "the report is the daemon's descriptor 3" : "a higher one");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        kelpdm::UniqueFd report(ends[0]), report_write(ends[1]);
        // Whatever the test's runner left on 3 is kept aside and put back afterwards.
        kelpdm::UniqueFd runners_three;
        // If pipe2 happened to return 3 for the read end, it is moved above 10 so that 3 is free
        // for the write end.
        if (report.get() == 3) report.reset(::fcntl(3, F_DUPFD_CLOEXEC, 10));
        if (at_three) {
            // F_GETFD succeeds only if 3 is open; the runner's descriptor is then kept aside above
            // 10.
            if (::fcntl(3, F_GETFD) >= 0) runners_three.reset(::fcntl(3, F_DUPFD_CLOEXEC, 10));
            // dup3 places the write end on 3 and keeps close-on-exec, as a descriptor in the
            // daemon would have.
            ASSERT_EQ(::dup3(report_write.get(), 3, O_CLOEXEC), 3);
            report_write.reset(3);
        } else if (report_write.get() == 3) {
            // In the higher case the write end must not be 3, so it is moved up if pipe2 gave it
            // that number.
            report_write.reset(::fcntl(3, F_DUPFD_CLOEXEC, 10));
        }
        EXPECT_EQ(report_write.get() == 3, at_three);
        // Left open without close-on-exec, this must not appear among the child's descriptors.
        const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec

        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", "echo ready >&3; exec sleep 60"};
        options.environment = inherited_environment();
        options.report_fd = report_write.get();
        ChildProcess child = ChildProcess::spawn(options);
        // Only the child's copy lost close-on-exec: the daemon's own stays as it was.
        EXPECT_TRUE(::fcntl(report_write.get(), F_GETFD) & FD_CLOEXEC);
        // The parent's write end is closed, so the only writer left is the child, holding the pipe
        // on its descriptor 3.
        report_write.reset();
        char buf[16] = {};
        // "ready\n" is 6 bytes, written by the shell to its descriptor 3.
        EXPECT_EQ(::read(report.get(), buf, sizeof buf), 6);
        EXPECT_STREQ(buf, "ready\n");
        const pid_t pid = child.pid();
        EXPECT_TRUE(kelpdmd::testing::eventually(
            [&] {
                // 3 is the report pipe; the leaked descriptor must not be there.
                return open_descriptors(pid) == std::set<int>{0, 1, 2, 3};
            },
            std::chrono::seconds(5)))
            << "descriptors: " << ::testing::PrintToString(open_descriptors(pid));
        child.signal(SIGKILL);
        child.wait();
        ::close(leaked);
        // Restores whatever the test runner had on descriptor 3.
        if (runners_three) ::dup3(runners_three.get(), 3, O_CLOEXEC);
    }
}

// stdout goes to /dev/null and stderr into a pipe, so only "to-err" should come through.
TEST(ChildProcess, PassesStandardErrorThroughThePipe) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "echo to-out; echo to-err >&2"};
    options.environment = inherited_environment();
    options.stdout_to_null = true;
    options.stderr_to_pipe = true;
    ChildProcess child = ChildProcess::spawn(options);
    kelpdm::UniqueFd err = child.take_stderr();
    ASSERT_TRUE(err);
    std::string text;
    char buf[256];
    // Reads until EOF, which comes once the shell exits and its end of the pipe closes.
    for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
    EXPECT_EQ(text, "to-err\n");
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ChildProcess, ReportsTheErrnoOfAFailureBeforeExec) {
    TempDir dir;
    // The file is given mode 0644, so it exists but cannot be executed.
    const auto not_executable = dir.write("plain", "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::string program;
        int error;
    };
    // A missing path, a bare name not found in PATH, a file without execute permission, a
    // directory, and a name with a space, which is taken as one path and not split into arguments.
    for (const Case& c :
         {Case{"/nonexistent/kelpdm-program", ENOENT}, Case{"kelpdm-no-such-program", ENOENT},
          Case{not_executable.string(), EACCES},
          Case{dir.path().string(), EACCES},  // a directory: execve refuses it
          Case{"/usr/bin/kelpdm-greeter --debug", ENOENT}}) {
        SpawnOptions options;
        options.program = c.program;
        options.environment = inherited_environment();
        try {
            ChildProcess::spawn(options);
            ADD_FAILURE() << c.program << " was spawned";
        } catch (const kelpdm::Error& e) {
            // The failure inside the child must come back as an OS error carrying the child's
            // errno, with the message for that errno.
            EXPECT_EQ(e.kind(), kelpdm::ErrorKind::Os) << c.program;
            EXPECT_EQ(e.os_error(), c.error) << c.program;
            EXPECT_EQ(e.message(), kelpdm::os_error_text(c.error));
        }
    }
    // The failed children were reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ChildProcess, LooksUpABareNameInPath) {
    TempDir dir;
    const auto script = dir.write("kelpdm-path-probe", "#!/bin/sh\nexit 7\n");
    ::chmod(script.c_str(), 0755);
    // /nonexistent comes first in the new PATH, so the lookup has to skip a missing directory
    // before it finds the script.
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", ("/nonexistent:" + dir.path().string() + ":" + saved).c_str(), 1);
    SpawnOptions options;
    options.program = "kelpdm-path-probe";
    options.environment = inherited_environment();
    // PATH is restored right after spawn, so the name must have been resolved within spawn.
    ChildProcess child = ChildProcess::spawn(options);
    ::setenv("PATH", saved.c_str(), 1);
    const int status = child.wait();
    // Exit status 7 shows that the script found through PATH is the one that ran.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(ChildProcess, TakesThePreparedIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    SpawnOptions options;
    options.environment = inherited_environment();
    options.identity = ChildIdentity{65534, 65534, {65534, 100}};
    Sleeper sleeper(options);
    const pid_t pid = sleeper.child.pid();
    // The Uid and Gid lines list real, effective, saved and filesystem ids, and all four must have
    // changed.
    EXPECT_EQ(status_field(pid, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(status_field(pid, "Gid"), "65534\t65534\t65534\t65534");
    // The order checked is the one /proc reports, which differs from the order given in the
    // identity.
    EXPECT_EQ(status_field(pid, "Groups"), "100 65534");
}

TEST(ChildProcess, WithoutIdentityKeepsTheDaemonsOwn) {
    SpawnOptions options;
    options.environment = inherited_environment();
    Sleeper sleeper(options);
    // With no identity the child keeps the test process's user and supplementary groups.
    EXPECT_EQ(status_field(sleeper.child.pid(), "Uid"), status_field(::getpid(), "Uid"));
    EXPECT_EQ(status_field(sleeper.child.pid(), "Groups"), status_field(::getpid(), "Groups"));
}

TEST(ChildProcess, IsRunningSignalAndWait) {
    SpawnOptions options;
    options.program = "sleep";
    options.args = {"60"};
    options.environment = inherited_environment();
    ChildProcess child = ChildProcess::spawn(options);
    EXPECT_TRUE(child.is_running());
    // A child that is still running has no status.
    EXPECT_EQ(child.status(), std::nullopt);
    child.signal(SIGTERM);
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(child.is_running());
    EXPECT_EQ(child.status(), status);
    child.signal(SIGKILL);  // reaped: nothing is sent
    // A second wait returns the status kept from the first, without waiting again.
    EXPECT_EQ(child.wait(), status);

    // is_running reaps a child that exited on its own.
    options.program = "/bin/sh";
    options.args = {"-c", "exit 3"};
    ChildProcess quick = ChildProcess::spawn(options);
    // Polls for at most 500 × 10 ms, about 5 s; is_running reaps the child once it has exited, so
    // status() becomes set.
    for (int i = 0; i < 500 && quick.is_running(); ++i) ::usleep(10'000);
    ASSERT_TRUE(quick.status());
    EXPECT_EQ(WEXITSTATUS(*quick.status()), 3);

    ChildProcess moved = std::move(quick);
    // A moved-from ChildProcess has pid -1 and is not running; the status now belongs to the
    // target.
    EXPECT_EQ(quick.pid(), -1);
    EXPECT_FALSE(quick.is_running());
    EXPECT_EQ(WEXITSTATUS(moved.wait()), 3);
}

TEST(InheritedEnvironment, ReplacesAddsAndDropsNotifySocket) {
    ::setenv("NOTIFY_SOCKET", "/run/notify", 1);
    ::setenv("KELPDM_ENV_A", "old", 1);
    ::unsetenv("KELPDM_ENV_B");
    const auto env = inherited_environment(
        {{"KELPDM_ENV_A", "new"}, {"KELPDM_ENV_B", "added"}, {"NOTIFY_SOCKET", "x"}});
    EXPECT_THAT(env, Contains("KELPDM_ENV_A=new"));
    EXPECT_THAT(env, Not(Contains("KELPDM_ENV_A=old")));
    // A variable missing from the environment is appended after the inherited ones.
    EXPECT_EQ(env.back(), "KELPDM_ENV_B=added");
    // A variable that is overridden appears once, with its new value.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("KELPDM_ENV_A=", 0) == 0; }),
              1);
    // NOTIFY_SOCKET is dropped even when the overrides name it explicitly.
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("NOTIFY_SOCKET=", 0) == 0;
    }));
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("KELPDM_ENV_A");
}

// In a forked child with a private mount namespace whose /etc/group is `groups`: the result
// of supplementary_groups, or empty when the namespace could not be set up.
std::vector<gid_t> groups_with_group_file(const std::filesystem::path& groups,
                                          const std::string& user, gid_t gid) {
    // The child sends its result back through this pipe as raw gid_t values.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    // The child makes its mount namespace private, then recursively private from / so the bind
    // mount does not reach other namespaces, and bind-mounts the file over /etc/group. If any step
    // fails it exits with 1 and writes nothing, which the caller sees as an empty result.
    if (pid == 0) {
        ::close(fds[0]);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(1);
        }
        const std::vector<gid_t> result = supplementary_groups(user, gid);
        // The whole list is sent in one write; the parent reads it back one gid_t at a time.
        ssize_t ignored = ::write(fds[1], result.data(), result.size() * sizeof(gid_t));
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<gid_t> out;
    // Reads whole gid_t values until EOF, which comes when the child exits and closes its end; the
    // child is then reaped.
    gid_t g;
    while (::read(fds[0], &g, sizeof g) == static_cast<ssize_t>(sizeof g)) out.push_back(g);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

TEST(SupplementaryGroups, ListEveryGroupThatNamesTheAccountAfterItsPrimaryGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    TempDir dir;
    // More groups than a first guess holds, and some that do not name the account.
    std::string file = "root:x:0:\n";
    // The primary group 5000 comes first. For each g from 6000 to 6039, a group named with g and
    // gid g lists the account, for example many6000 with gid 6000, while a group with gid g+100
    // does not; that makes 41 expected ids.
    std::vector<gid_t> expected = {5000};
    for (gid_t g = 6000; g < 6040; ++g) {
        file += "many" + std::to_string(g) + ":x:" + std::to_string(g) + ":other,kelpdm-many\n";
        expected.push_back(g);
        file += "none" + std::to_string(g) + ":x:" + std::to_string(g + 100) + ":other\n";
    }
    const auto path = dir.write("group", file);
    std::vector<gid_t> got = groups_with_group_file(path, "kelpdm-many", 5000);
    // An empty result means the namespace or the bind mount could not be set up.
    ASSERT_FALSE(got.empty()) << "no private mount namespace";
    // Only the entries after the primary group are sorted, because the primary must come first
    // while the order of the rest is not checked.
    std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, expected);
}

// An account the group database does not know still gets its primary group; root's primary group 0
// must be in its list.
TEST(SupplementaryGroups, HoldThePrimaryGroupAndTheGroupDatabasesMemberships) {
    // An account unknown to the group database has only the primary group.
    EXPECT_THAT(supplementary_groups("kelpdm-no-such-account", 4321), ElementsAre(4321u));
    // root is a member of no group on a plain system, but its primary group is always there.
    EXPECT_THAT(supplementary_groups("root", 0), Contains(0u));
}

}  // namespace
}  // namespace kelpdmd
