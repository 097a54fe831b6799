// X authorization: a fresh MIT-MAGIC-COOKIE-1 for every X server start, written to authority
// files for the server, the greeter and X11 sessions.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelpdmd::xauth {

struct Cookie {
    std::array<std::uint8_t, 16> bytes{};
};

// 16 random bytes from the kernel; throws kelpdm::Error.
Cookie generate();

// The display number of a display name: "0" for ":0" and ":0.1".
std::string display_number(const std::string& display);

// The file's content: one MIT-MAGIC-COOKIE-1 entry for `display` (":0") on this host
// (FamilyLocal with the host name) and one FamilyWild entry, in the authority-file format.
std::string entries(const std::string& display, const Cookie& cookie);

struct Owner {
    uid_t uid;
    gid_t gid;
};

// Writes `entries` to a new file at `path` with mode 0600, replacing an older one without
// following a symbolic link at `path`; owned by `owner` when given, else by the caller.
// Throws kelpdm::Error.
// A symbolic link at `path` is refused (the error's cause is ELOOP).
void write_file(const std::filesystem::path& path, const std::string& display, const Cookie& cookie,
                const std::optional<Owner>& owner = std::nullopt);
// Replaces only the entries of `display` in the file at `path` (those `entries` would write)
// and keeps every other one, under the file's standard lock; creates the file when there is
// none. The same refusal of a link at `path`; the new file belongs to the caller. Throws
// kelpdm::Error.
void merge_file(const std::filesystem::path& path, const std::string& display,
                const Cookie& cookie);
// The same as write_file with `entries` worked out beforehand.
void write_entries(const std::filesystem::path& path, const std::string& entries,
                   const std::optional<Owner>& owner = std::nullopt);

// Creates the directory `path` (its parent must exist) or takes the one there, refusing a
// symbolic link, and gives it `mode` and, when given, `owner`. Throws kelpdm::Error.
void ensure_directory(const std::filesystem::path& path, mode_t mode,
                      const std::optional<Owner>& owner = std::nullopt);

}  // namespace kelpdmd::xauth
