// One process with pam_wrapper at a time on this machine, and no names left taken by processes
// that are gone.
//
// pam_wrapper copies the PAM services of every process that loads it into a directory
// /tmp/pam.<one character>, which it picks at the process's start after checking that the name
// is free, and removes that directory when the process exits. Two such processes that start
// together can pick the same name, and the first to end takes the other's services away ("no
// default config other"). A process that never exits normally leaves its directory behind; its
// name then stays taken until a later process finds its owner gone, and when every name is
// taken the start fails. pam_wrapper always uses /tmp, whatever TMPDIR says.
//
// So a test program that needs pam_wrapper takes a lock file in /tmp first (the same for every
// build tree and every test run of the machine), removes the directories of processes that are
// gone, and only then runs itself again with pam_wrapper preloaded, the lock still held until
// it exits. What it starts inherits neither the lock nor the preload.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelpdm::test {

inline constexpr const char* kPamWrapperLock = "/tmp/kelpdm-pam-wrapper.lock";
// The library to preload; set by the test runner, read by `run_under_pam_wrapper`.
inline constexpr const char* kPamWrapperPreloadVariable = "KELPDM_PAM_WRAPPER_PRELOAD";
// The lock's descriptor, from the run that took it to the run with pam_wrapper.
inline constexpr const char* kPamWrapperLockFdVariable = "KELPDM_PAM_WRAPPER_LOCK_FD";

// Whether process `pid` has a library whose file name contains `library_name` mapped. A process
// whose map cannot be read (another account's, without root) counts as having it.
inline bool maps_library(pid_t pid, const std::string& library_name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return ::kill(pid, 0) == 0 || errno == EPERM;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.find(library_name, slash) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Removes the pam_wrapper directories under `tmp` whose recorded process is gone or is another
// program now (its number taken again); returns them. A directory without a readable number
// is kept for a minute: its process may be between making it and writing the number, which
// takes it a moment; one killed in that moment leaves it so for good.
inline std::vector<std::filesystem::path> sweep_pam_wrapper_dirs(const std::filesystem::path& tmp,
                                                                 const std::string& library_name) {
    namespace fs = std::filesystem;
    std::vector<fs::path> removed;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != 5 || name.compare(0, 4, "pam.") != 0) continue;
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
        std::ifstream pid_file(it->path() / "pid");
        long pid = 0;
        if (!(pid_file >> pid) || pid <= 0) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || ::time(nullptr) - st.st_mtime < 60) {
                continue;
            }
        } else if (maps_library(static_cast<pid_t>(pid), library_name)) {
            continue;
        }
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        if (!gone) removed.push_back(it->path());
    }
    return removed;
}

// Call first in main. Without `kPamWrapperPreloadVariable` it does nothing. Otherwise, in the
// first run it waits for the lock, sweeps /tmp and runs the program again with the library
// preloaded; in that second run it keeps the lock out of the programs the tests start.
inline void run_under_pam_wrapper(char** argv) {
    const char* library = std::getenv(kPamWrapperPreloadVariable);
    if (library == nullptr || *library == '\0') return;
    if (const char* held = std::getenv(kPamWrapperLockFdVariable)) {
        const int fd = std::atoi(held);
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            std::fprintf(stderr, "lost the lock %s: %s\n", kPamWrapperLock, std::strerror(errno));
            std::exit(1);
        }
        ::unsetenv(kPamWrapperLockFdVariable);
        // Loaded into this process; the programs its tests start go without it, so that
        // none of them makes a directory of its own, with or without the lock.
        const std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
        const std::string own = library;
        if (preload == own) {
            ::unsetenv("LD_PRELOAD");
        } else if (preload.compare(0, own.size() + 1, own + ":") == 0) {
            ::setenv("LD_PRELOAD", preload.substr(own.size() + 1).c_str(), 1);
        }
        return;
    }
    // Made by whichever account comes first; opened without O_CREAT when it is there, which
    // /tmp's protection of other accounts' files would refuse.
    int fd = ::open(kPamWrapperLock, O_RDONLY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(kPamWrapperLock, O_RDONLY | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open the lock %s: %s (remove it, or make it readable)\n",
                     kPamWrapperLock, std::strerror(errno));
        std::exit(1);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "waiting for %s: another test program with pam_wrapper runs\n",
                     kPamWrapperLock);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                std::fprintf(stderr, "cannot lock %s: %s\n", kPamWrapperLock, std::strerror(errno));
                std::exit(1);
            }
        }
    }
    // Any build of pam_wrapper, also another program's.
    sweep_pam_wrapper_dirs("/tmp", "libpam_wrapper");
    std::string preload = library;
    if (const char* more = std::getenv("LD_PRELOAD"); more != nullptr && *more != '\0') {
        preload += std::string(":") + more;
    }
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv(kPamWrapperLockFdVariable, std::to_string(fd).c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "cannot run %s again: %s\n", argv[0], std::strerror(errno));
    std::exit(1);
}

}  // namespace kelpdm::test
