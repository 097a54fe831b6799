/*
 * Tests for the X authority file code. write_file emits a local entry under this host's name and
 * then a wild entry with an empty address, in exactly the bytes entries() returns, with mode 0600.
 * merge_file swaps only one display's entries, leaves other files' entries alone, and creates a
 * missing file. Writes through a symbolic link fail with ELOOP, and a lock held elsewhere makes
 * merge_file time out.
 */
#include "xauth.hpp"

#include <X11/Xauth.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelpdm/error.hpp"
#include "kelpdm_test/temp_dir.hpp"
#include "xauth_support.hpp"

namespace kelpdmd::xauth {
namespace {

using kelpdm::test::TempDir;

using kelpdmd::xauth_testing::AuthEntry;
using kelpdmd::xauth_testing::host_name;

std::vector<AuthEntry> read_back(const std::filesystem::path& path) {
    return kelpdmd::xauth_testing::read_authority(path);
}

std::string host() {
    return host_name();
}

// Reads the whole file as raw bytes, so a cookie's NUL or high bytes survive the comparison.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Xauth, WritesALocalAndAWildEntryThatLibXauReadsBack) {
    TempDir dir;
    const Cookie cookie = generate();
    const auto path = dir / "auth";
    // The display ":7" yields the number "7", which every entry below must carry.
    write_file(path, ":7", cookie);
    const std::string data(cookie.bytes.begin(), cookie.bytes.end());
    const auto read = read_back(path);
    // Exactly two entries are expected, the local one first and then the wild one; the order is
    // part of the format checked at the end.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].family, FamilyLocal);
    EXPECT_EQ(read[0].address, host());
    EXPECT_EQ(read[1].family, FamilyWild);
    EXPECT_EQ(read[1].address, "");
    for (const auto& e : read) {
        EXPECT_EQ(e.number, "7");
        EXPECT_EQ(e.name, "MIT-MAGIC-COOKIE-1");
        EXPECT_EQ(e.data, data);
    }
    // The file must equal entries() byte for byte, so the two functions must keep the same entry
    // order.
    EXPECT_EQ(slurp(path), entries(":7", cookie));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so this checks the permission bits alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(Xauth, ReplacesAnOlderFileAndLeavesNoTemporaryBehind) {
    TempDir dir;
    const auto path = dir.write("auth", "old content");
    ::chmod(path.c_str(), 0644);
    const Cookie cookie = generate();
    // The old file was 0644, so the later 0600 shows that the written file does not inherit the
    // mode of the file it replaces.
    write_file(path, ":0", cookie);
    EXPECT_EQ(slurp(path), entries(":0", cookie));
    // A count of one means no temporary or other file is left beside the result.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Xauth, RefusesASymbolicLinkAtThePath) {
    TempDir dir;
    const auto target = dir.write("target", "precious");
    const auto link = dir / "auth";
    std::filesystem::create_symlink(target, link);
    try {
        write_file(link, ":0", generate());
        ADD_FAILURE() << "wrote through a link";
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "Failed to write X authority file " + link.string());
        // The os_error lets callers tell a refused link from other failures, while the message
        // names the path that was asked for.
        EXPECT_EQ(e.os_error(), ELOOP);
    }
    EXPECT_EQ(slurp(target), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // Two entries means nothing new was made: only the target and the link remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// FamilyInternet of <X11/X.h>, whose macros (None) clash with GoogleTest's names.
constexpr unsigned short kFamilyInternet = 0;

TEST(Xauth, MergeReplacesOnlyTheDisplaysEntries) {
    TempDir dir;
    const auto path = dir / "auth";
    Cookie other, old, fresh;
    // Distinct fill bytes let the comparison below tell which cookie each entry kept.
    other.bytes.fill(1);
    old.bytes.fill(2);
    fresh.bytes.fill(3);
    // Another host's display of the same number is not this one.
    auto entry = [](unsigned short family, std::string address, std::string number,
                    std::string name, const Cookie& c) {
        return AuthEntry{family, std::move(address), std::move(number), std::move(name),
                         std::string(c.bytes.begin(), c.bytes.end())};
    };
    const AuthEntry remote =
        entry(kFamilyInternet, std::string("\x0a\0\0\x01", 4), "5", "MIT-MAGIC-COOKIE-1", other);
    {
        std::ofstream out(path, std::ios::binary);
        out << entries(":10", other) << entries(":5", old);
        // The file's own format: the family, then four counted fields, all big-endian.
        auto counted = [](const std::string& text) {
            // Each field has a two-byte big-endian length prefix; the 18-character cookie name
            // gives 0x00 0x12 and then the text.
            return std::string{char(text.size() >> 8), char(text.size() & 0xff)} + text;
        };
        out << std::string{char(remote.family >> 8), char(remote.family & 0xff)}
            << counted(remote.address) << counted(remote.number) << counted(remote.name)
            << counted(remote.data);
    }
    // The ".0" screen suffix is ignored. Both old ":5" entries go, the remote entry with the same
    // number stays, and the fresh pair is appended after the untouched entries, as the expected
    // list shows.
    merge_file(path, ":5.0", fresh);
    const std::string cookie = "MIT-MAGIC-COOKIE-1";
    EXPECT_EQ(read_back(path), (std::vector<AuthEntry>{
                                   entry(FamilyLocal, host(), "10", cookie, other),
                                   entry(FamilyWild, "", "10", cookie, other),
                                   remote,
                                   entry(FamilyLocal, host(), "5", cookie, fresh),
                                   entry(FamilyWild, "", "5", cookie, fresh),
                               }));
    // No lock and no temporary left behind; a missing file is made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    std::filesystem::remove(path);
    // With the file gone, the merge writes just this display's pair, the same as write_file would.
    merge_file(path, ":5", fresh);
    EXPECT_EQ(slurp(path), entries(":5", fresh));
}

TEST(Xauth, MergeWaitsForTheLockAndRefusesALink) {
    TempDir dir;
    const auto path = dir / "auth";
    write_file(path, ":1", generate());
    const std::string before = slurp(path);
    // Another writer's lock, fresh: the merge gives up after its tries and changes nothing.
    dir.write("auth-c", "");
    ::link((dir / "auth-c").c_str(), (dir / "auth-l").c_str());
    try {
        merge_file(path, ":1", generate());
        ADD_FAILURE() << "merged under another's lock";
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "Failed to write X authority file " + path.string());
        // chain().back() is the innermost cause under the "Failed to write" context.
        EXPECT_EQ(e.chain().back(), "Timed out waiting for its lock");
    }
    EXPECT_EQ(slurp(path), before);
    // The lock pair is removed so the later merge through the link is not also blocked by it.
    std::filesystem::remove(dir / "auth-c");
    std::filesystem::remove(dir / "auth-l");

    std::filesystem::remove(path);
    const auto target = dir.write("target", "precious");
    std::filesystem::create_symlink(target, path);
    try {
        merge_file(path, ":1", generate());
        ADD_FAILURE() << "merged through a link";
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.os_error(), ELOOP);
    }
    EXPECT_EQ(slurp(target), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(Xauth, GivesTheFileToTheOwner) {
    // Changing a file's owner needs root, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const auto path = dir / "auth";
    write_file(path, ":0", generate(), Owner{65534, 65534});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The owner is checked apart from the creating user, and the mode stays 0600 after the change
    // of owner.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Xauth, EnsureDirectorySetsModeAndRefusesALink) {
    TempDir dir;
    const auto made = dir / "private";
    ensure_directory(made, 0700);
    ::chmod(made.c_str(), 0755);
    ensure_directory(made, 0700);  // an existing one is taken and tightened
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto link = dir / "link";
    std::filesystem::create_symlink(made, link);
    // A link is refused even when it points at a suitable directory.
    EXPECT_THROW(ensure_directory(link, 0700), kelpdm::Error);
}

TEST(Xauth, DisplayNumbersAndFreshCookies) {
    EXPECT_EQ(display_number(":0"), "0");
    // Only the digits between the colon and the dot count, so a screen suffix or host prefix does
    // not change the number.
    EXPECT_EQ(display_number(":12.1"), "12");
    EXPECT_EQ(display_number("host:3"), "3");
    // Two cookies in a row must differ, which rules out a fixed or unseeded source.
    EXPECT_NE(generate().bytes, generate().bytes);
}

}  // namespace
}  // namespace kelpdmd::xauth
