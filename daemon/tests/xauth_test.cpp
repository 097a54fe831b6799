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

namespace kelpdmd::xauth {
namespace {

using kelpdm::test::TempDir;

struct Entry {
    unsigned short family;
    std::string address, number, name, data;
};

// Reads the file back the way X clients and the server do.
std::vector<Entry> read_back(const std::filesystem::path& path) {
    std::vector<Entry> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    while (Xauth* a = XauReadAuth(f)) {
        out.push_back({a->family, std::string(a->address, a->address_length),
                       std::string(a->number, a->number_length),
                       std::string(a->name, a->name_length), std::string(a->data, a->data_length)});
        XauDisposeAuth(a);
    }
    std::fclose(f);
    return out;
}

std::string host() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Xauth, WritesALocalAndAWildEntryThatLibXauReadsBack) {
    TempDir dir;
    const Cookie cookie = generate();
    const auto path = dir / "auth";
    write_file(path, ":7", cookie);
    const std::string data(cookie.bytes.begin(), cookie.bytes.end());
    const auto read = read_back(path);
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
    EXPECT_EQ(slurp(path), entries(":7", cookie));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(Xauth, ReplacesAnOlderFileAndLeavesNoTemporaryBehind) {
    TempDir dir;
    const auto path = dir.write("auth", "old content");
    ::chmod(path.c_str(), 0644);
    const Cookie cookie = generate();
    write_file(path, ":0", cookie);
    EXPECT_EQ(slurp(path), entries(":0", cookie));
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
        EXPECT_EQ(e.os_error(), ELOOP);
    }
    EXPECT_EQ(slurp(target), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Xauth, GivesTheFileToTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const auto path = dir / "auth";
    write_file(path, ":0", generate(), Owner{65534, 65534});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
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
    EXPECT_THROW(ensure_directory(link, 0700), kelpdm::Error);
}

TEST(Xauth, DisplayNumbersAndFreshCookies) {
    EXPECT_EQ(display_number(":0"), "0");
    EXPECT_EQ(display_number(":12.1"), "12");
    EXPECT_EQ(display_number("host:3"), "3");
    EXPECT_NE(generate().bytes, generate().bytes);
}

}  // namespace
}  // namespace kelpdmd::xauth
