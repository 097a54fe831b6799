/*
 * Tests the pieces that start a user session and the sessions themselves. Pure functions
 * (`session_path`, `session_environment`, `resolve_command`) are checked against fixed values, and
 * the wrapper script is run under `env -i`. Real sessions are started as a private test account
 * under pam_wrapper, with a probe program that writes a report and appends to the PAM trace.
 * `world()` builds the shared root-only setup once; `SessionRun::run` starts and waits for a
 * session, then parses the probe's report and the trace into an `Outcome`. `KeptTerminal` saves a
 * host terminal's owner, mode and ACL and puts them back after a test.
 */
#include "session.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/private_accounts.hpp"
#include "kelpdm_test/temp_dir.hpp"
#include "kelpdm_test/x_server.hpp"
#include "vt.hpp"
#include "xauth_support.hpp"

#include <kelpdm/fd.hpp>

#include <kelpdm/error.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kelpdmd::session {
namespace {

namespace fs = std::filesystem;
using kelpdm::Error;
using kelpdm::Secret;
using kelpdm::test::LogCapture;
using kelpdm::test::TempDir;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// The test account's ids. `kUid` equals `kGid`, and the X11 test relies on that when it expects
// the "gid" fact to read the uid twice.
constexpr uid_t kUid = 47111;
constexpr gid_t kGid = 47111;
// The group kelpextra lists the test account as a member in World's /etc/group, so a session is
// expected to carry it as a supplementary group.
constexpr gid_t kExtraGid = 47112;
constexpr const char* kUser = "kelpsess";

// Reads the whole file byte for byte. A file that cannot be opened reads as an empty string, so a
// report the session never wrote parses to no facts.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes a one-line shell script and then sets its mode. The mode replaces the old one rather than
// adding to it, so passing 0644 gives a file with no execute bit.
void make_executable(const fs::path& path, fs::perms perms = fs::perms(0755)) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
}

// Empty when the test account may run `program`, else what to change: the sessions run it as
// that account, so every directory above it must let the account through.
std::string runnable_by_test_account(const fs::path& program) {
    // Forks so that the change of identity touches only the child; the test process itself stays
    // root.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Drops the supplementary groups first, then sets the gid before the uid, because after
        // `setuid` the child may no longer change its gid. Exit code 2 marks a failure to drop.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kGid) != 0 || ::setuid(kUid) != 0) ::_exit(2);
        ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    // Any outcome other than a clean exit 0 gives the message: fork or wait failing, a signal,
    // exit 1 (no access) or exit 2 (could not drop).
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "the test account (uid " + std::to_string(kUid) + ") cannot run " +
               program.string() +
               ": every directory above it must be open to all accounts (set TMPDIR to such a "
               "directory)";
    }
    return {};
}

// The private world of this test process, made once before anything else runs: a test account
// in its own /etc/passwd and /etc/group, and empty /usr/local/bin and /usr/local/sbin. The probe
// is run from a copy of its own here, not from the build tree: that may lie where only root
// may enter (a checkout under /root).
struct World {
    // Everything below lives in this directory: the home, the probe copy, the trace, the stderr
    // file and the directory for X authority files outside the home.
    TempDir base;
    fs::path home;
    fs::path probe;
    // Non-empty makes every test that uses REQUIRE_WORLD skip with this text.
    std::string skip_reason;
    // Non-empty makes SessionRun fail in SetUp rather than skip, since the tests could run but the
    // account could not reach the probe.
    std::string unreachable;

    // The steps run in order and each early return leaves the later fields empty: the root check,
    // opening `base` to 0755 so the account can pass through it, the accounts, the tmpfs mounts,
    // the probe copy, then the reachability check.
    World() {
        if (::geteuid() != 0) {
            skip_reason = "needs root";
            return;
        }
        ::chmod(base.path().c_str(), 0755);
        home = base.mkdir("home");
        // Allowed here: the process has no other thread yet.
        skip_reason = kelpdm::test::enter_private_accounts(
            base,
            std::string(kUser) + ":x:" + std::to_string(kUid) + ":" + std::to_string(kGid) +
                ":Session Test:" + home.string() + ":/bin/sh\n",
            std::string(kUser) + ":x:" + std::to_string(kGid) +
                ":\nkelpextra:x:" + std::to_string(kExtraGid) + ":" + kUser + "\n");
        // `enter_private_accounts` returns an empty string on success, else the reason to skip.
        if (!skip_reason.empty()) return;
        // Empty tmpfs mounts mean the host's programs there cannot match a search in the resolve
        // test, and the files that test creates never reach the host's directories.
        for (const char* dir : {"/usr/local/bin", "/usr/local/sbin"}) {
            if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) fail("tmpfs over", dir);
        }
        probe = base / "session-probe";
        // The probe path is compiled in; the copy under `base` is the one the sessions run.
        fs::copy_file(KELPDM_SESSION_PROBE, probe);
        fs::permissions(probe, fs::perms(0755));
        // Checked last, once the probe is in its final place with its final mode.
        unreachable = runnable_by_test_account(probe);
    }
    // Reads `errno`, so it must be called right after the failing call.
    void fail(const char* what, const char* where) {
        skip_reason = std::string(what) + " " + where + ": " + kelpdm::os_error_text(errno);
    }
};

// A function-local static, so World is built exactly once, on the first call, and every later call
// returns the same one.
World& world() {
    static World w;
    return w;
}

// The do/while wrapper makes the macro a single statement. GTEST_SKIP returns from the enclosing
// function, so the macro belongs in a test body or in SetUp.
#define REQUIRE_WORLD()                                                        \
    do {                                                                       \
        if (!world().skip_reason.empty()) GTEST_SKIP() << world().skip_reason; \
    } while (0)

// --- The pure pieces ---------------------------------------------------------------------

TEST(SessionPath, EightEntriesUserFirst) {
    // The two directories of the home come first, then the four system pairs in this order.
    EXPECT_EQ(session_path("/home/ann"),
              "/home/ann/.local/bin:/home/ann/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:"
              "/usr/bin:/sbin:/bin");
}

// ElementsAre checks both the count and the order of all seventeen entries.
TEST(SessionEnvironment, X11HasSeventeenEntriesInOrder) {
    SessionUser user{"ann", "/home/ann", "/bin/zsh", 1001, 1002};
    EXPECT_THAT(
        session_environment(user, "x11", ":3", 7),
        ElementsAre("HOME=/home/ann", "USER=ann", "LOGNAME=ann", "SHELL=/bin/zsh",
                    "PATH=" + session_path("/home/ann"), "XDG_VTNR=7", "XDG_SEAT=seat0",
                    "XDG_SESSION_CLASS=user",
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus",
                    "XDG_RUNTIME_DIR=/run/user/1001", "XDG_DATA_DIRS=/usr/local/share:/usr/share",
                    "XDG_CONFIG_DIRS=/etc/xdg", "XDG_SESSION_TYPE=x11", "DISPLAY=:3",
                    "XAUTHORITY=/home/ann/.Xauthority", "XDG_SESSION_DESKTOP=kelp",
                    "XDG_CURRENT_DESKTOP=kelp"));
}

// The Wayland form is the X11 form without its display entries and desktop names, with only the
// session type changed.
TEST(SessionEnvironment, WaylandAndDisplaylessForms) {
    SessionUser user{"ann", "/home/ann", "/bin/zsh", 1001, 1002};
    auto x11 = session_environment(user, "x11", ":3", 1);
    auto wayland = session_environment(user, "wayland", std::nullopt, 1);
    // 13 = the 12 shared entries plus XDG_SESSION_TYPE.
    ASSERT_EQ(wayland.size(), 13u);
    // Compares the first 12 entries. Index 12 is the only shared position that differs:
    // XDG_SESSION_TYPE=x11 against =wayland.
    EXPECT_TRUE(std::equal(wayland.begin(), wayland.end() - 1, x11.begin()));
    EXPECT_EQ(wayland.back(), "XDG_SESSION_TYPE=wayland");
    // Index 5 carries the terminal number given as the last argument.
    EXPECT_EQ(wayland[5], "XDG_VTNR=1");
    // X11 without a display: no DISPLAY and no XAUTHORITY, the desktop names still.
    auto bare = session_environment(user, "x11", std::nullopt, 1);
    // Entry 13 onward: with no display, X11 has 15 entries, the 13 shared ones (ending with the
    // session type) and the two desktop names.
    EXPECT_THAT(std::vector(bare.begin() + 13, bare.end()),
                ElementsAre("XDG_SESSION_DESKTOP=kelp", "XDG_CURRENT_DESKTOP=kelp"));
}

// With an empty command and no file at the wrapper path, the login shell is run with "-l"; once
// any file exists there, the wrapper is run with no arguments.
TEST(ResolveCommand, EmptyCommandTakesWrapperElseLoginShell) {
    TempDir dir;
    const auto wrapper = dir / "kelp-session.sh";
    EXPECT_EQ(resolve_command({}, "/home/ann", "/bin/zsh", wrapper).program, "/bin/zsh");
    EXPECT_THAT(resolve_command({}, "/home/ann", "/bin/zsh", wrapper).args, ElementsAre("-l"));
    // Any kind of file at the wrapper's path counts, executable or not.
    std::ofstream(wrapper) << "";
    auto resolved = resolve_command({}, "/home/ann", "/bin/zsh", wrapper);
    EXPECT_EQ(resolved.program, wrapper.string());
    EXPECT_TRUE(resolved.args.empty());
}

// An absolute path is taken as it is even though it does not exist, and the arguments pass through
// unchanged, including the one that contains a space.
TEST(ResolveCommand, AbsoluteCommandIsNeverExamined) {
    LogCapture log("debug");
    auto resolved = resolve_command({"/nowhere/startx", "-a", "b c"}, "/home/ann", "/bin/sh");
    EXPECT_EQ(resolved.program, "/nowhere/startx");
    EXPECT_THAT(resolved.args, ElementsAre("-a", "b c"));
    EXPECT_THAT(log.text(), HasSubstr("Resolved session command original=/nowhere/startx "
                                      "resolved=/nowhere/startx"));
}

// Walks the session path in its order for a bare name, passing over entries that are not
// executable regular files.
TEST(ResolveCommand, BareCommandSearchesTheSessionPathInOrder) {
    REQUIRE_WORLD();
    TempDir dir;
    const fs::path home = dir.path();
    fs::create_directories(home / ".local/bin");
    fs::create_directories(home / "bin");
    // Empties the two tmpfs directories when the test ends, even after a failed expectation, so
    // the next test starts with them empty.
    struct Cleanup {
        ~Cleanup() {
            for (const char* d : {"/usr/local/bin", "/usr/local/sbin"}) {
                for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
            }
        }
    } cleanup;
    // Passes a second argument so that the result shows only the program is resolved.
    auto resolve = [&](const std::string& name) {
        return resolve_command({name, "arg"}, home, "/bin/sh").program;
    };

    // Traced in path order: ~/.local/bin holds a plain file, ~/bin a directory, and
    // /usr/local/sbin a 0644 file, so the first match is /usr/local/bin's 0755 file.
    make_executable("/usr/local/bin/kelp-session.sh");
    // Earlier entries hold no executable regular file of that name: a plain file, a
    // directory, a file without any execute bit.
    std::ofstream(home / ".local/bin/kelp-session.sh") << "";
    fs::create_directories(home / "bin/kelp-session.sh");
    make_executable("/usr/local/sbin/kelp-session.sh", fs::perms(0644));
    LogCapture log("debug");
    EXPECT_EQ(resolve("kelp-session.sh"), "/usr/local/bin/kelp-session.sh");
    EXPECT_THAT(log.text(), HasSubstr("Resolved session command original=kelp-session.sh "
                                      "resolved=/usr/local/bin/kelp-session.sh"));

    // One execute bit is enough, and an earlier entry wins.
    fs::permissions("/usr/local/sbin/kelp-session.sh", fs::perms(0604 | 0001));
    // The sbin file now has only the others' execute bit, and it wins because /usr/local/sbin
    // comes before /usr/local/bin in the path.
    EXPECT_EQ(resolve("kelp-session.sh"), "/usr/local/sbin/kelp-session.sh");
    make_executable(home / "bin/other");
    make_executable(home / ".local/bin/other");
    // Both copies are executable; ~/.local/bin comes before ~/bin, so it is chosen.
    EXPECT_EQ(resolve("other"), (home / ".local/bin/other").string());
    // A symbolic link to an executable file qualifies.
    fs::create_symlink("/usr/local/sbin/kelp-session.sh", home / ".local/bin/linked");
    // The result is the link's own path, not its target's: the link qualifies through the
    // executable file it points to.
    EXPECT_EQ(resolve("linked"), (home / ".local/bin/linked").string());
    // Found nowhere: stays bare. A name with a slash inside is searched the same way.
    EXPECT_EQ(resolve("no-such-session"), "no-such-session");
    fs::create_directories(home / "bin/sub");
    make_executable(home / "bin/sub/tool");
    // "sub/tool" is joined to each path entry as well and is found under ~/bin, not taken as
    // relative to the working directory.
    EXPECT_EQ(resolve("sub/tool"), (home / "bin/sub/tool").string());
}

// The wrapper script, run as the session would run it: only the session's own variables.
class SessionWrapper : public testing::Test {
  protected:
    // Each test gets a home, a bin that is the whole PATH, and a fake login shell.
    void SetUp() override {
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "bin");
        fake(dir_ / "shell", "shell");
    }
    // An executable that records its name and arguments.
    void fake(const fs::path& path, const std::string& name) {
        // Each fake overwrites the record file with its own name and arguments, so the record
        // shows only the last program run.
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" > " << (dir_ / "record")
                            << "\n";
        fs::permissions(path, fs::perms(0755));
    }
    // Removes the old record first, so a run that starts nothing reads as empty rather than as the
    // last run. `env -i` clears the environment, so only these four variables reach the wrapper.
    std::string run(const std::string& type = "x11") {
        fs::remove(dir_ / "record");
        const std::string command = "env -i HOME=" + (dir_ / "home").string() +
                                    " PATH=" + (dir_ / "bin").string() +
                                    " SHELL=" + (dir_ / "shell").string() +
                                    " XDG_SESSION_TYPE=" + type + " " KELPDM_SESSION_WRAPPER;
        // `system` returns 0 only when the shell ran the wrapper and it exited with 0.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return read(dir_ / "record");
    }
    TempDir dir_;
};

TEST_F(SessionWrapper, PrefersTheUsersXsession) {
    fake(dir_ / "bin/x-session-manager", "x-session-manager");
    fake(dir_ / "home/.xsession", "xsession");
    // The trailing space comes from "$*" being empty. The user's .xsession is taken over the
    // system's session manager.
    EXPECT_EQ(run(), "xsession \n");
    // Not executable: read by sh all the same.
    fs::permissions(dir_ / "home/.xsession", fs::perms(0644));
    // Still chosen with mode 0644 and for a Wayland session.
    EXPECT_EQ(run("wayland"), "xsession \n");
}

// Each program added ranks above the ones before it: xterm, then x-terminal-emulator, then
// x-session-manager.
TEST_F(SessionWrapper, ThenTheSystemsSessionThenTheLoginShell) {
    fake(dir_ / "bin/xterm", "xterm");
    EXPECT_EQ(run(), "xterm \n");
    fake(dir_ / "bin/x-terminal-emulator", "x-terminal-emulator");
    EXPECT_EQ(run(), "x-terminal-emulator \n");
    fake(dir_ / "bin/x-session-manager", "x-session-manager");
    EXPECT_EQ(run(), "x-session-manager \n");
    // X programs are no use without an X display.
    EXPECT_EQ(run("wayland"), "shell -l\n");
    fs::remove_all(dir_ / "bin");
    // With bin gone, nothing is found and the login shell is run.
    EXPECT_EQ(run(), "shell -l\n");
}

// --- Real sessions -------------------------------------------------------------------------

// Everything written to standard error (the session's processes inherit it) while it lives.
class StderrCapture {
  public:
    // Saves the real standard error, then points descriptor 2 at the file, so every process forked
    // while this lives writes there too.
    explicit StderrCapture(const fs::path& file) : file_(file) {
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Restores first, so that output after this call goes back to the real standard error.
    std::string text() {
        restore();
        return read(file_);
    }

  private:
    // Safe to call twice: `saved_` set to -1 marks that the restore has already happened.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

// The session's PAM child starts pam_wrapper afresh, and pam_wrapper then looks at every
// directory of its kind in /tmp, other programs' too (which no lock of these tests holds back),
// and may complain about one on the same standard error as the session's messages: those
// complaints are not the session's.
std::string without_pam_wrapper_notes(const std::string& text) {
    // Walks the text line by line, keeping each line's newline, and drops lines that begin with
    // "PWRAP_". Example: "PWRAP_x\nok\n" gives "ok\n". A last line without a newline runs to the
    // end of the text.
    std::string kept;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(begin, 6, "PWRAP_") != 0) kept.append(text, begin, end - begin);
        begin = end;
    }
    return kept;
}

// The report's "env" lines, in order, go to `env`; every other line goes to `facts` by its first
// word, and a repeated key keeps its last value.
struct Outcome {
    std::string log;
    std::string stderr_text;
    std::vector<std::string> env;
    std::map<std::string, std::string> facts;
    std::vector<std::string> trace;
};

// Splits text on newlines, dropping them; a trailing newline does not add an empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class SessionRun : public testing::Test {
  protected:
    // World is shared by every test, so the home is emptied and handed back to the account each
    // time. The trace is truncated and owned by the account, because the probe, running as the
    // account, appends "program ended" to it.
    void SetUp() override {
        REQUIRE_WORLD();
        if (!std::getenv("PAM_WRAPPER")) GTEST_SKIP() << "runs under pam_wrapper (ctest)";
        ASSERT_EQ(world().unreachable, "");
        home_ = world().home;
        for (const auto& e : fs::directory_iterator(home_)) fs::remove_all(e.path());
        ::chown(home_.c_str(), kUid, kGid);
        ::chmod(home_.c_str(), 0755);
        report_ = home_ / "report";
        trace_ = world().base / "trace";
        std::ofstream(trace_, std::ios::trunc).close();
        ::chown(trace_.c_str(), kUid, kGid);
        ::setenv("KELPDM_TEST_PAM_TRACE", trace_.c_str(), 1);
        options_.pam_service = "kelpdm-session";
        options_.outside_authority_dir = world().base / "run/user";
    }

    // Where the session's cookie goes when the home cannot take it.
    fs::path outside_authority() const {
        // For example, `<base>/run/user/Xauthority-47111`.
        return options_.outside_authority_dir / ("Xauthority-" + std::to_string(kUid));
    }

    // The probe's command line: its report and trace paths, then an ending such as {"exit", "3"}.
    std::vector<std::string> probe(std::vector<std::string> extra = {}) const {
        std::vector<std::string> cmd{world().probe.string(), report_.string(), trace_.string()};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        return cmd;
    }

    // Blocks until the session has ended. The defaults are an X11 session on ":42" and terminal 7,
    // with no cookie and the account's right password.
    Outcome run(const std::vector<std::string>& cmd, const std::string& type = "x11",
                std::optional<std::string> display = ":42", std::uint32_t vt = 7,
                std::optional<xauth::Cookie> cookie = std::nullopt,
                std::string_view password = "s3cret") {
        Outcome out;
        {
            // The inner scope ends both captures before the report is read, so the log and
            // standard error are complete.
            LogCapture log("kelpdmd::session=debug");
            StderrCapture err(world().base / "stderr");
            // `wait` takes the session that `start` returns and returns only once the session is
            // over.
            UserSession::wait(UserSession::start(kUser, Secret(password), cmd, type, display, vt,
                                                 cookie, options_));
            out.stderr_text = without_pam_wrapper_notes(err.text());
            out.log = log.text();
        }
        // Splits each report line at its first space: for example "uid 47111 47111" gives key
        // "uid" and value "47111 47111".
        for (const auto& line : lines_of(read(report_))) {
            auto space = line.find(' ');
            auto key = line.substr(0, space);
            auto value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "env") {
                out.env.push_back(value);
            } else {
                out.facts[key] = value;
            }
        }
        out.trace = lines_of(read(trace_));
        return out;
    }

    fs::path home_;
    fs::path report_;
    fs::path trace_;
    StartOptions options_;
};

TEST_F(SessionRun, X11SessionRunsAsTheUserWithItsEnvironmentAndCookie) {
    // Fills the cookie with the bytes 0, 7, 14, 21 and so on, so that a wrong or shifted copy
    // would show.
    xauth::Cookie cookie;
    for (std::size_t i = 0; i < cookie.bytes.size(); ++i) cookie.bytes[i] = std::uint8_t(i * 7);
    auto out = run(probe(), "x11", ":42", 7, cookie);

    SessionUser user{kUser, home_.string(), "/bin/sh", kUid, kGid};
    // The session's environment must be exactly the computed one, in order, with nothing inherited
    // from the daemon.
    EXPECT_THAT(out.env, ElementsAreArray(session_environment(user, "x11", ":42", 7)));
    EXPECT_EQ(out.env.size(), 17u);
    // Real and effective ids. The gid line is also expected to hold kUid, which is correct because
    // kUid equals kGid.
    const std::string ids = std::to_string(kUid) + " " + std::to_string(kUid);
    EXPECT_EQ(out.facts["uid"], ids);
    EXPECT_EQ(out.facts["gid"], ids);
    std::vector<std::string> groups;
    std::istringstream in(out.facts["groups"]);
    for (std::string g; in >> g;) groups.push_back(g);
    // Unordered, since the order of the groups from getgroups is not fixed.
    EXPECT_THAT(groups,
                testing::UnorderedElementsAre(std::to_string(kGid), std::to_string(kExtraGid)));
    // Only descriptors 0 to 2 are open in the program, so none of the test process's descriptors
    // reached it.
    EXPECT_EQ(out.facts["fds"], "0 1 2");
    EXPECT_EQ(out.facts["cwd"], home_.string());
    // All zero: the program starts with no blocked and no ignored signals.
    EXPECT_EQ(out.facts["SigBlk"], "0000000000000000");
    EXPECT_EQ(out.facts["SigIgn"], "0000000000000000");

    struct stat st {};
    const auto xauthority = home_ / ".Xauthority";
    ASSERT_EQ(::lstat(xauthority.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, kUid);
    // The file holds exactly the entries for ":42" with this cookie.
    EXPECT_EQ(read(xauthority), xauth::entries(":42", cookie));

    // Authenticated again, the session opened, the program run, then the session closed.
    EXPECT_THAT(
        out.trace,
        ElementsAre("authenticate 0", "acct_mgmt 0", "setcred 2", "open_session 0", "setcred 8",
                    "program ended", "close_session 0", "setcred 4", testing::StartsWith("end ")));
    EXPECT_THAT(out.log, HasSubstr("About to fork for session cmd=" + world().probe.string()));
    EXPECT_THAT(out.log, HasSubstr("session_type=x11 vt=7"));
    EXPECT_THAT(out.log, HasSubstr("Started user session username=kelpsess session=" +
                                   world().probe.string() + " args=[\"" + report_.string()));
    EXPECT_THAT(out.log, HasSubstr("Session ended username=kelpsess exit_code=0"));
    EXPECT_EQ(out.stderr_text, "");
}

TEST_F(SessionRun, XauthorityLinkIsNeverFollowed) {
    // The link target belongs to the account, so only the refusal to follow the link, not the
    // file's owner, keeps it from being written.
    const auto target = world().base / "victim";
    std::ofstream(target) << "root's own";
    ::chown(target.c_str(), kUid, kGid);
    const auto xauthority = home_ / ".Xauthority";
    fs::create_symlink(target, xauthority);
    xauth::Cookie cookie;
    cookie.bytes.fill(0xab);
    auto out = run(probe(), "x11", ":42", 7, cookie);
    // The link is refused, not written through; the session runs all the same.
    EXPECT_EQ(read(target), "root's own");
    EXPECT_TRUE(fs::is_symlink(xauthority));
    // The cookie reaches the session through a file of its own outside the home instead.
    EXPECT_EQ(out.stderr_text, "[SESSION] Failed to write X authority file " + xauthority.string() +
                                   ": Too many levels of symbolic links (os error 40)\n"
                                   "[SESSION] Using X authority file " +
                                   outside_authority().string() + " outside the home directory\n");
    EXPECT_THAT(out.env, testing::Contains("XAUTHORITY=" + outside_authority().string()));
    EXPECT_THAT(out.log, HasSubstr("Session ended username=kelpsess exit_code=0"));
}

TEST_F(SessionRun, XauthorityKeepsTheEntriesOfOtherDisplays) {
    // What an ssh login with X forwarding left, and the last session's cookie for this display.
    xauth::Cookie forwarded, old, cookie;
    forwarded.bytes.fill(0x11);
    old.bytes.fill(0x22);
    cookie.bytes.fill(0x33);
    const auto xauthority = home_ / ".Xauthority";
    {
        std::ofstream(xauthority, std::ios::binary)
            << xauth::entries(":10", forwarded) << xauth::entries(":42", old);
    }
    ::chown(xauthority.c_str(), kUid, kGid);
    auto out = run(probe(), "x11", ":42", 7, cookie);
    EXPECT_EQ(out.stderr_text, "");

    const std::string host = xauth_testing::host_name();
    auto entry = [](unsigned short family, const std::string& address, const std::string& number,
                    const xauth::Cookie& c) {
        return xauth_testing::AuthEntry{family, address, number, "MIT-MAGIC-COOKIE-1",
                                        std::string(c.bytes.begin(), c.bytes.end())};
    };
    // Entries for ":10" keep their cookie, while those for ":42" carry the new cookie in place of
    // the old one; each display has one entry with the host name and one wild entry.
    EXPECT_THAT(
        xauth_testing::read_authority(xauthority),
        ElementsAre(entry(FamilyLocal, host, "10", forwarded),
                    entry(FamilyWild, "", "10", forwarded), entry(FamilyLocal, host, "42", cookie),
                    entry(FamilyWild, "", "42", cookie)));
    struct stat st {};
    ASSERT_EQ(::lstat(xauthority.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The lock is gone again.
    EXPECT_FALSE(fs::exists(home_ / ".Xauthority-c"));
    EXPECT_FALSE(fs::exists(home_ / ".Xauthority-l"));
}

TEST_F(SessionRun, WithoutAHomeTheSessionStillOpensItsDisplay) {
    xauth::Cookie cookie = xauth::generate();
    const auto server_authority = world().base / "server-authority";
    xauth::write_file(server_authority, ":0", cookie);
    std::optional<kelpdm::test::XServer> server;
    // Skips when Xvfb cannot be started here.
    try {
        server.emplace(kelpdm::test::XServer::start(
            "/usr/bin/Xvfb", {"-auth", server_authority.string(), "-noreset", "-nolisten", "tcp"}));
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    // The report goes where the user may write, the home is gone.
    const auto out_dir = world().base / "out";
    fs::create_directories(out_dir);
    ::chown(out_dir.c_str(), kUid, kGid);
    // The probe runs as the account, so its report must go to a directory the account owns now
    // that the home is removed.
    report_ = out_dir / "report";
    fs::remove(report_);
    fs::remove_all(home_);
    // Recreates the home and gives it back to the account when the test ends, even after a failed
    // assertion, since later tests expect it.
    struct Restore {
        fs::path home;
        ~Restore() {
            fs::create_directories(home);
            ::chown(home.c_str(), kUid, kGid);
        }
    } restore{home_};

    auto out = run(probe(), "x11", server->display(), 7, cookie);
    // "open" means the probe's xcb connection to the server succeeded with the cookie from the
    // file outside the home.
    EXPECT_EQ(out.facts["x11"], "open");
    EXPECT_THAT(out.env, testing::Contains("XAUTHORITY=" + outside_authority().string()));
    // The owner and the permission bits in octal, as the probe prints them: the account's uid and
    // "600".
    EXPECT_EQ(out.facts["xauthority"], std::to_string(kUid) + " 600");
    // Three lines: the write into the missing home, the fallback, and the failed chdir.
    EXPECT_EQ(out.stderr_text, "[SESSION] Failed to write X authority file " +
                                   (home_ / ".Xauthority").string() +
                                   ": No such file or directory (os error 2)\n"
                                   "[SESSION] Using X authority file " +
                                   outside_authority().string() +
                                   " outside the home directory\n"
                                   "[SESSION] Failed to chdir to home\n");
    // Root's directory, and the cookie gone with the session.
    struct stat st {};
    // The directory for files outside homes is expected to be root's with mode 0711, and the
    // session's file must be gone once the session has ended.
    ASSERT_EQ(::lstat(options_.outside_authority_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_FALSE(fs::exists(outside_authority()));

    // With the home back the session's cookie is there again, and no file outside it.
    fs::create_directories(home_);
    ::chown(home_.c_str(), kUid, kGid);
    report_ = home_ / "report";
    // With the home back, the cookie is written there and nothing is reported on standard error.
    auto home_again = run(probe(), "x11", server->display(), 7, cookie);
    EXPECT_EQ(home_again.facts["x11"], "open");
    EXPECT_EQ(home_again.stderr_text, "");
}

TEST_F(SessionRun, ExitStatusAndSignalArePassedThrough) {
    // Exit code 3 is logged as it is, and the PAM session is still closed.
    auto exited = run(probe({"exit", "3"}));
    EXPECT_THAT(exited.log, HasSubstr("Session ended username=kelpsess exit_code=3"));
    EXPECT_THAT(exited.trace, testing::Contains("close_session 0"));

    auto killed = run(probe({"kill", std::to_string(SIGKILL)}));
    EXPECT_THAT(killed.log, HasSubstr("Session killed by signal username=kelpsess signal=SIGKILL"));
    // Closed after the program's end also when a signal ended it.
    auto ended = std::find(killed.trace.begin(), killed.trace.end(), "program ended");
    // Searches from "program ended" onward, so "close_session 0" must come after the program's
    // end.
    EXPECT_NE(std::find(ended, killed.trace.end(), "close_session 0"), killed.trace.end());

    auto terminated = run(probe({"kill", std::to_string(SIGTERM)}));
    EXPECT_THAT(terminated.log,
                HasSubstr("Session killed by signal username=kelpsess signal=SIGTERM"));
}

// Starts without waiting, so that signals can be sent while the probe holds on its file, which is
// never created.
TEST_F(SessionRun, HolderOutlivesTerminationSignalsAndClosesThePamSession) {
    LogCapture log("kelpdmd::session=info");
    auto session = UserSession::start(kUser, Secret(std::string_view("s3cret")),
                                      probe({"hold", (world().base / "never").string()}), "x11",
                                      ":42", 7, std::nullopt, options_);
    const pid_t holder = session.pid();
    auto program_running = [&] {
        return testing::Value(lines_of(read(trace_)), testing::Contains("program ended"));
    };
    // Polls up to 10 s (1000 × 10 ms) for "program ended", which the probe writes before it starts
    // holding.
    for (int i = 0; i < 1000 && !program_running(); ++i) ::usleep(10000);
    ASSERT_TRUE(program_running());
    // The children file of the holder's main thread lists its children's pids; `atoi` takes the
    // first, the program.
    const std::string children =
        read("/proc/" + std::to_string(holder) + "/task/" + std::to_string(holder) + "/children");
    const pid_t program = std::atoi(children.c_str());
    ASSERT_GT(program, 0);

    // What a service stop sends to every process of the group: the holder stays, the program
    // goes, and the holder then closes the PAM session and ends by the program's signal.
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::kill(holder, sig);
    ::kill(program, SIGTERM);
    UserSession::wait(std::move(session));
    EXPECT_THAT(log.text(), HasSubstr("Session killed by signal username=kelpsess signal=SIGTERM"));
    auto trace = lines_of(read(trace_));
    auto ended = std::find(trace.begin(), trace.end(), "program ended");
    EXPECT_THAT(
        std::vector(ended, trace.end()),
        ElementsAre("program ended", "close_session 0", "setcred 4", testing::StartsWith("end ")));
}

TEST_F(SessionRun, BareCommandFoundNowhereEndsWith127) {
    // A program of that name in the home directory, the session's working directory, is
    // never run: it is not on the session's PATH.
    const auto ran = world().base / "ran-from-home";
    fs::remove(ran);
    std::ofstream(home_ / "no-such-session-program") << "#!/bin/sh\ntouch " << ran << "\n";
    fs::permissions(home_ / "no-such-session-program", fs::perms(0755));
    // The "./" form contains a slash and so is searched on the session's path too, not from the
    // working directory. Both forms must end with 127 without running the home's script.
    for (const std::string name : {"no-such-session-program", "./no-such-session-program"}) {
        auto out = run({name});
        EXPECT_EQ(out.stderr_text, "[SESSION] execve failed: ENOENT: No such file or directory\n")
            << name;
        EXPECT_THAT(out.log, HasSubstr("Session ended username=kelpsess exit_code=127"));
        EXPECT_THAT(out.trace, testing::Contains("close_session 0"));
        EXPECT_FALSE(fs::exists(ran)) << name;
    }
}

TEST_F(SessionRun, WrongPasswordFailsInTheChild) {
    // The password is checked again in the session's child; a wrong one ends it with exit code 1
    // before any session is opened or the program runs.
    auto out = run(probe(), "x11", ":42", 7, std::nullopt, "changed");
    EXPECT_EQ(out.stderr_text, "[SESSION] PAM failed: PAM authentication failed: Auth_Err\n");
    EXPECT_THAT(out.log, HasSubstr("Session ended username=kelpsess exit_code=1"));
    EXPECT_THAT(out.trace, Not(testing::Contains("open_session 0")));
    EXPECT_THAT(out.trace, Not(testing::Contains("program ended")));
}

TEST_F(SessionRun, RefusedPamSessionEndsTheTransaction) {
    // A PAM service configured to refuse sessions; the expected trace shows the transaction still
    // ends.
    options_.pam_service = "kelpdm-session-refused";
    auto out = run(probe());
    EXPECT_EQ(out.stderr_text, "[SESSION] PAM failed: PAM open_session failed: Session_Err\n");
    EXPECT_THAT(out.log, HasSubstr("Session ended username=kelpsess exit_code=1"));
    EXPECT_THAT(out.trace,
                ElementsAre("authenticate 0", "acct_mgmt 0", "setcred 2", "open_session 0",
                            "setcred 4", "setcred 4", testing::StartsWith("end ")));
}

TEST_F(SessionRun, TheHolderLeavesNoCoreAndTheProgramGetsItsLimit) {
    // A core limit the holder must not keep for itself but hand on to the program.
    rlimit saved{};
    ::getrlimit(RLIMIT_CORE, &saved);
    // Skips when the hard limit allows no core file at all, since then no non-zero limit can be
    // handed on.
    if (saved.rlim_max == 0) GTEST_SKIP() << "no core file allowed here at all";
    // Soft limit = min(hard, 1 << 20 = 1048576) and the hard limit unchanged, so the program has a
    // non-zero limit to inherit.
    rlimit own{std::min<rlim_t>(saved.rlim_max, 1 << 20), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &own), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_CORE, &limit); }
    } restore{saved};
    // The program is the shell, not the probe: a sanitizer's run time in the program would
    // lower its own core limit.
    const std::string script = "grep 'Max core file size' /proc/self/limits > " + report_.string() +
                               ".tmp && mv " + report_.string() + ".tmp " + report_.string() +
                               " && exec sleep 30";
    auto session =
        UserSession::start(kUser, Secret(std::string_view("s3cret")), {"/bin/sh", "-c", script},
                           "x11", ":42", 7, std::nullopt, options_);
    const pid_t holder = session.pid();
    // Waits up to 10 s for the report, which means the program is running and the holder has set
    // its own limit.
    for (int i = 0; i < 1000 && !fs::exists(report_); ++i) ::usleep(10000);
    const std::string holder_limits = read("/proc/" + std::to_string(holder) + "/limits");
    const std::string children =
        read("/proc/" + std::to_string(holder) + "/task/" + std::to_string(holder) + "/children");
    ::kill(std::atoi(children.c_str()), SIGKILL);
    UserSession::wait(std::move(session));
    auto core_line = [](const std::string& limits) {
        for (const auto& line : lines_of(limits)) {
            if (line.rfind("Max core file size", 0) == 0) return line;
        }
        return std::string();
    };
    // The holder's own core limit must be 0, while the program's line must equal the test
    // process's non-zero one.
    EXPECT_THAT(core_line(holder_limits), testing::StartsWith("Max core file size        0 "));
    const std::string expected = core_line(read("/proc/self/limits"));
    EXPECT_THAT(expected, Not(testing::StartsWith("Max core file size        0 ")));
    EXPECT_EQ(core_line(read(report_)), expected);
}

TEST_F(SessionRun, WaylandTerminalIsHungUpOnceTheSessionIsOver) {
    // A pseudo-terminal stands in for the virtual terminal.
    kelpdm::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const std::string slave = ::ptsname(master.get());
    // The number after the last slash of the pty's path; for example "/dev/pts/3" gives 3, used as
    // the session's terminal number.
    const auto number = static_cast<std::uint32_t>(std::stoul(slave.substr(slave.rfind('/') + 1)));
    // With this prefix, the session takes /dev/pts/N as its terminal.
    options_.tty_prefix = "/dev/pts/";

    // A descriptor that outlives the session, as one a process of the session left behind.
    kelpdm::UniqueFd kept(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(kept);
    auto out = run(probe(), "wayland", std::nullopt, number);
    // Keeps the part after the first space of "rdev uid": the session's standard input must belong
    // to the account.
    EXPECT_EQ(out.facts["fd0"].substr(out.facts["fd0"].find(' ') + 1), std::to_string(kUid));
    // The kept descriptor still works after the session has ended, until the reset.
    ASSERT_EQ(::write(kept.get(), "x", 1), 1);

    // After the reset, the old descriptor is hung up and the terminal is root's again, but a new
    // open still works.
    vt::reset_terminal(number, "/dev/pts/");
    errno = 0;
    EXPECT_EQ(::write(kept.get(), "typed", 5), -1);
    EXPECT_EQ(errno, EIO);
    char c;
    EXPECT_EQ(::read(kept.get(), &c, 1), 0);
    struct stat st {};
    ASSERT_EQ(::stat(slave.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // A new opening works: the terminal itself is fine for the next one.
    kelpdm::UniqueFd fresh(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(::write(fresh.get(), "y", 1), 1);
}

TEST_F(SessionRun, NulByteInAnArgumentIsRefused) {
    // A 5-byte argument with a NUL byte at index 2, which the message reports as its position.
    auto out = run(probe({std::string("ab\0cd", 5)}));
    EXPECT_EQ(out.stderr_text,
              "[SESSION] Invalid argument: nul byte found in provided data at position: 2\n");
    EXPECT_THAT(out.log, HasSubstr("exit_code=1"));
    // The PAM session had been opened: it is closed again.
    EXPECT_THAT(out.trace, testing::Contains("close_session 0"));
}

// Each failure is expected as an Error from `start` with the exact message: an unknown user, and a
// Wayland terminal path that does not exist, which fails at chown.
TEST_F(SessionRun, StartErrors) {
    try {
        UserSession::start("no-such-user-here", Secret(std::string_view("x")), {"/bin/true"}, "x11",
                           ":1", 1, std::nullopt, options_);
        FAIL() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "User no-such-user-here not found");
    }
    StartOptions missing_tty = options_;
    missing_tty.tty_prefix = world().base / "no-tty";
    try {
        UserSession::start(kUser, Secret(std::string_view("s3cret")), {"/bin/true"}, "wayland",
                           std::nullopt, 3, std::nullopt, missing_tty);
        FAIL() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to chown TTY: No such file or directory (os error 2)");
    }
}

// A virtual terminal of the host that the tests hand to the test account for a moment (ctest
// runs them one at a time): its owner, mode and ACL are put back afterwards.
constexpr std::uint32_t kVt = 45;
// "/dev/tty45".
const std::string kTty = "/dev/tty" + std::to_string(kVt);

// Saves a terminal's owner, mode and access ACL on construction and puts all three back on
// destruction.
class KeptTerminal {
  public:
    // Relies on `before_` being declared before `present_`: it is initialised first, and the
    // `stat` call then fills it. `present_` is true only for a character device.
    KeptTerminal() : present_(::stat(kTty.c_str(), &before_) == 0 && S_ISCHR(before_.st_mode)) {
        if (!present_) return;
        // The first call with no buffer asks only for the size; zero or an error means there is no
        // ACL to save.
        const ssize_t size = ::getxattr(kTty.c_str(), kAclName, nullptr, 0);
        if (size > 0) {
            acl_.resize(static_cast<std::size_t>(size));
            // Reads again and cuts the buffer to the length actually read; a failure leaves it
            // empty.
            acl_.resize(static_cast<std::size_t>(std::max<ssize_t>(
                ::getxattr(kTty.c_str(), kAclName, acl_.data(), acl_.size()), 0)));
        }
    }
    ~KeptTerminal() {
        if (!present_) return;
        ::chown(kTty.c_str(), before_.st_uid, before_.st_gid);
        ::chmod(kTty.c_str(), before_.st_mode & 07777);
        // An empty saved ACL means there was none, so any ACL present now is removed.
        if (acl_.empty()) {
            ::removexattr(kTty.c_str(), kAclName);
        } else {
            ::setxattr(kTty.c_str(), kAclName, acl_.data(), acl_.size(), 0);
        }
    }
    KeptTerminal(const KeptTerminal&) = delete;
    KeptTerminal& operator=(const KeptTerminal&) = delete;
    bool present() const { return present_; }
    const struct stat& before() const { return before_; }

    static constexpr const char* kAclName = "system.posix_acl_access";

  private:
    struct stat before_ {};
    bool present_;
    std::string acl_;
};

// An access ACL (the kernel's xattr form) with a named entry that lets `uid` read and write.
std::string acl_letting_in(uid_t uid) {
    // The kernel's xattr form: a 4-byte header, then 8-byte entries of tag (2 bytes), permissions
    // (2 bytes) and id (4 bytes), in host byte order; 6 is read plus write.
    std::string acl;
    auto put = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        char entry[8];
        std::memcpy(entry, &tag, 2);
        std::memcpy(entry + 2, &perm, 2);
        std::memcpy(entry + 4, &id, 4);
        acl.append(entry, sizeof entry);
    };
    const std::uint32_t version = 2, none = ~0U;
    acl.append(reinterpret_cast<const char*>(&version), 4);
    put(0x01, 6, none);  // the owner
    put(0x02, 6, uid);   // the named user
    put(0x04, 0, none);  // the owning group
    put(0x10, 6, none);  // the mask
    put(0x20, 0, none);  // others
    return acl;
}

// Whether a process of `uid` alone (no groups) may open `path` for writing.
bool opens_for_writing_as(uid_t uid, const std::string& path) {
    // The child drops to `uid`, using the same number as its gid and no groups, then tries to
    // open. O_NONBLOCK keeps the open of a terminal from blocking, and O_NOCTTY keeps the terminal
    // from becoming the child's controlling terminal.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit 2 means the child could not drop its identity, so the answer would mean nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whatever the terminal's owner of the moment did to it (the mode, a named ACL entry for
// another of their accounts, descriptors kept open), the reset leaves it root's alone.
TEST(TerminalReset, LeavesTheTerminalRootsWhateverItsOwnerDidToIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KeptTerminal kept;
    if (!kept.present()) GTEST_SKIP() << kTty << " is missing";
    // Two accounts that exist nowhere: the terminal's owner and another account the owner lets in
    // through a named ACL entry.
    constexpr uid_t kOwner = 47121, kFriend = 47122;
    ASSERT_EQ(::chown(kTty.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(kTty.c_str(), 0666), 0);
    const std::string acl = acl_letting_in(kFriend);
    if (::setxattr(kTty.c_str(), KeptTerminal::kAclName, acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no ACL on " << kTty << ": " << std::strerror(errno);
    }
    // Checks that the ACL set up above does let the other account in before the reset.
    ASSERT_TRUE(opens_for_writing_as(kFriend, kTty));
    kelpdm::UniqueFd held(::open(kTty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held);

    // The reset is expected to leave root:tty with mode 0620 and no ACL (ENODATA), to let neither
    // account open it, and to hang up the held descriptor.
    vt::reset_terminal(kVt);
    struct stat after {};
    ASSERT_EQ(::stat(kTty.c_str(), &after), 0);
    group* tty_group = ::getgrnam("tty");
    ASSERT_NE(tty_group, nullptr);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, tty_group->gr_gid);
    EXPECT_EQ(after.st_mode & 07777, 0620u);
    errno = 0;
    EXPECT_EQ(::getxattr(kTty.c_str(), KeptTerminal::kAclName, nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_FALSE(opens_for_writing_as(kFriend, kTty));
    EXPECT_FALSE(opens_for_writing_as(kOwner, kTty));
    errno = 0;
    EXPECT_EQ(::write(held.get(), "typed", 5), -1);
    EXPECT_EQ(errno, EIO);
    // Once more on a terminal in that state: the same state, no error.
    EXPECT_NO_THROW(vt::reset_terminal(kVt));
    ASSERT_EQ(::stat(kTty.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0620u);
}

TEST_F(SessionRun, WaylandTakesTheTerminal) {
    KeptTerminal kept;
    if (!kept.present()) GTEST_SKIP() << kTty << " is missing";
    const std::string& tty = kTty;
    const struct stat& before = kept.before();

    // For Wayland, the session's standard descriptors and its controlling terminal are all tty45
    // owned by the account, with 13 environment entries and no display.
    auto out = run(probe(), "wayland", std::nullopt, kVt);
    SessionUser user{kUser, home_.string(), "/bin/sh", kUid, kGid};
    EXPECT_THAT(out.env, ElementsAreArray(session_environment(user, "wayland", std::nullopt, kVt)));
    EXPECT_EQ(out.env.size(), 13u);
    const std::string rdev = std::to_string(before.st_rdev);
    const std::string owned = rdev + " " + std::to_string(kUid);
    EXPECT_EQ(out.facts["fd0"], owned);
    EXPECT_EQ(out.facts["fd1"], owned);
    EXPECT_EQ(out.facts["fd2"], owned);
    EXPECT_EQ(out.facts["ctty"], rdev);
    EXPECT_EQ(out.facts["fds"], "0 1 2");

    struct stat after {};
    // The terminal stays the account's after the session has ended; only the explicit reset gives
    // it back to root:tty with mode 0620.
    ASSERT_EQ(::stat(tty.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, kUid);
    vt::reset_terminal(kVt);
    ASSERT_EQ(::stat(tty.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 0u);
    group* tty_group = ::getgrnam("tty");
    ASSERT_NE(tty_group, nullptr);
    EXPECT_EQ(after.st_gid, tty_group->gr_gid);
    EXPECT_EQ(after.st_mode & 07777, 0620u);
}

}  // namespace
}  // namespace kelpdmd::session
