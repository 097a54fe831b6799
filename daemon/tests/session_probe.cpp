// A session program for the session tests: records what it was started with, then ends as
// told.
//
//   session_probe REPORT TRACE [exit N | kill SIG | hold FILE]
//
// REPORT gets one "key value" line per fact; TRACE (the PAM test module's trace file) gets the
// line "program ended" last, so a test sees where the program's end falls among PAM's calls.
// "x11" records whether the session's display opens with what the environment names.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The descriptors open at start, without the one that lists them.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return {"unreadable"};
    const std::string own = std::to_string(::dirfd(dir));
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != own) out.push_back(name);
    }
    ::closedir(dir);
    return out;
}

std::string status_line(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "missing";
}

// Field 7 of /proc/self/stat: the controlling terminal's device number.
std::string controlling_tty() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 7; ++i) rest >> field;
    return field;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> fds = open_descriptors();
    if (argc < 3) return 2;
    std::ofstream report(argv[1]);
    for (char** e = environ; *e; ++e) report << "env " << *e << "\n";
    report << "uid " << ::getuid() << " " << ::geteuid() << "\n";
    report << "gid " << ::getgid() << " " << ::getegid() << "\n";
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    ::getgroups(static_cast<int>(groups.size()), groups.data());
    report << "groups";
    for (gid_t g : groups) report << " " << g;
    report << "\n";
    report << "fds";
    for (const auto& fd : fds) report << " " << fd;
    report << "\n";
    std::vector<char> cwd(4096);
    report << "cwd " << (::getcwd(cwd.data(), cwd.size()) ? cwd.data() : "unknown") << "\n";
    report << "SigBlk " << status_line("SigBlk") << "\n";
    report << "SigIgn " << status_line("SigIgn") << "\n";
    report << "ctty " << controlling_tty() << "\n";
    if (const char* authority = std::getenv("XAUTHORITY")) {
        struct stat st {};
        if (::stat(authority, &st) == 0) {
            report << "xauthority " << st.st_uid << " " << std::oct << (st.st_mode & 07777)
                   << std::dec << "\n";
        }
    }
    if (std::getenv("DISPLAY")) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        report << "x11 " << (xcb_connection_has_error(c) == 0 ? "open" : "refused") << "\n";
        xcb_disconnect(c);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            report << "fd" << fd << " " << st.st_rdev << " " << st.st_uid << "\n";
        }
    }
    report.close();
    std::ofstream(argv[2], std::ios::app) << "program ended\n";

    const std::string action = argc > 4 ? argv[3] : "";
    if (action == "exit") return std::atoi(argv[4]);
    if (action == "kill") ::raise(std::atoi(argv[4]));
    if (action == "hold") {
        // Until FILE exists, at most 20 s.
        for (int i = 0; i < 2000 && ::access(argv[4], F_OK) != 0; ++i) ::usleep(10000);
    }
    return 0;
}
