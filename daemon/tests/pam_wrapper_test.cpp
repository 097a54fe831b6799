// The harness of the PAM tests: one process with pam_wrapper at a time, and the directories of
// processes that are gone swept before the next one starts.
#include "kelpdm_test/temp_dir.hpp"
#include "pam_wrapper_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kelpdm::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

TEST(PamWrapperLock, HeldWhileTheTestsRunAndKeptFromWhatTheyStart) {
    if (!std::getenv("PAM_WRAPPER")) GTEST_SKIP() << "runs under pam_wrapper (ctest)";
    EXPECT_TRUE(maps_library(::getpid(), "libpam_wrapper"));
    const int other = ::open(kPamWrapperLock, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0) << kPamWrapperLock;
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock is free";
    ::close(other);
    int held = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != kPamWrapperLock) continue;
        const int fd = std::stoi(entry.path().filename().string());
        ++held;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_EQ(held, 1);
    const char* preload = std::getenv("LD_PRELOAD");
    EXPECT_THAT(preload ? preload : "", Not(HasSubstr("pam_wrapper")));
}

TEST(PamWrapperLock, SweepTakesTheDirectoriesOfProcessesThatAreGone) {
    TempDir tmp;
    // This program stands for pam_wrapper: its own process has it, a sleep does not.
    const std::string marker = fs::read_symlink("/proc/self/exe").filename().string();
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(sleeper, 0);
    std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
    long pid_max = 0;
    pid_max_file >> pid_max;
    ASSERT_GT(pid_max, 0);
    // Wait until the child runs sleep, not a copy of this program any more.
    for (int i = 0; i < 500 && maps_library(sleeper, marker); ++i) ::usleep(10000);

    auto dir = [&](const std::string& name, std::optional<std::string> pid) {
        tmp.mkdir(name);
        tmp.write(name + "/other", "auth required pam_permit.so\n");
        if (pid) tmp.write(name + "/pid", *pid);
    };
    dir("pam.a", std::to_string(pid_max));  // never a process number
    dir("pam.b", std::to_string(sleeper));  // the number is another program's now
    dir("pam.c", std::to_string(::getpid()));
    dir("pam.d", std::nullopt);  // made, its number not yet written
    dir("pam.e", "");
    // The same a minute later: its process was killed in that moment.
    dir("pam.i", std::nullopt);
    dir("pam.j", "");
    for (const char* old : {"pam.i", "pam.j"}) {
        const timespec times[2] = {{::time(nullptr) - 61, 0}, {::time(nullptr) - 61, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / old).c_str(), times, 0), 0);
    }
    dir("pam.ff", std::to_string(pid_max));  // not a name pam_wrapper uses
    dir("gone", std::to_string(pid_max));
    fs::create_directory_symlink(tmp / "gone", tmp / "pam.g");
    tmp.write("pam.h", std::to_string(pid_max));

    const auto removed = sweep_pam_wrapper_dirs(tmp.path(), marker);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_THAT(removed, testing::UnorderedElementsAre(tmp / "pam.a", tmp / "pam.b", tmp / "pam.i",
                                                       tmp / "pam.j"));
    for (const char* kept : {"pam.c", "pam.d", "pam.e", "pam.ff", "gone", "pam.g", "pam.h"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / kept))) << kept;
    }
    for (const char* gone : {"pam.a", "pam.b", "pam.i", "pam.j"}) {
        EXPECT_FALSE(fs::exists(tmp / gone)) << gone;
    }
}

}  // namespace
}  // namespace kelpdm::test
