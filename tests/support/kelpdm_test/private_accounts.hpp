// Accounts of a test process's own: a private mount namespace in which /etc/passwd and
// /etc/group are the machine's with a few lines added, so a test can change identity to an
// account that no other process of the machine has.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "kelpdm/error.hpp"
#include "kelpdm_test/temp_dir.hpp"

namespace kelpdm::test {

// Call before the process starts any thread (unshare needs that). `passwd_lines` and
// `group_lines` are whole lines, each ending in a newline. Returns why it could not be done,
// or an empty text.
inline std::string enter_private_accounts(TempDir& base, const std::string& passwd_lines,
                                          const std::string& group_lines) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "no private mount namespace: " + kelpdm::os_error_text(errno);
    }
    auto with = [](const char* path, const std::string& more) {
        std::ifstream in(path, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!text.empty() && text.back() != '\n') text += '\n';
        return text + more;
    };
    for (const auto& [path, name, more] : {std::tuple{"/etc/passwd", "passwd", &passwd_lines},
                                           std::tuple{"/etc/group", "group", &group_lines}}) {
        const auto copy = base.write(name, with(path, *more));
        if (::mount(copy.c_str(), path, nullptr, MS_BIND, nullptr) != 0) {
            return std::string("bind ") + path + ": " + kelpdm::os_error_text(errno);
        }
    }
    return {};
}

}  // namespace kelpdm::test
