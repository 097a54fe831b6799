// Authority files read back the way X clients and the server read them.
#pragma once

#include <X11/Xauth.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kelpdmd::xauth_testing {

// One entry of an authority file, with each counted field copied by its length; the defaulted
// equality lets tests compare whole entries.
struct AuthEntry {
    unsigned short family;
    std::string address, number, name, data;
    bool operator==(const AuthEntry&) const = default;
};

inline std::vector<AuthEntry> read_authority(const std::filesystem::path& path) {
    std::vector<AuthEntry> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as no entries.
    if (f == nullptr) return out;
    // Reading stops at the first null entry, which ends the file or a malformed tail.
    while (Xauth* a = XauReadAuth(f)) {
        out.push_back({a->family, std::string(a->address, a->address_length),
                       std::string(a->number, a->number_length),
                       std::string(a->name, a->name_length), std::string(a->data, a->data_length)});
        // Each entry is released once its fields are copied.
        XauDisposeAuth(a);
    }
    std::fclose(f);
    return out;
}

inline std::string host_name() {
    // Zeroed, with one byte never passed on, so a truncated name still ends in a terminator.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

}  // namespace kelpdmd::xauth_testing
