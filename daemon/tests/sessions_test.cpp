/*
 * Checks the parsing of session desktop entries, the listing of sessions from several session
 * directories and the listing of login users from a passwd file. Each test writes its inputs into
 * a TempDir, so nothing is read from the real system except the fixed default directory table.
 * Sessions and users are both expected back in plain byte order of their names, and entries with
 * equal names keep the order in which they were read.
 */
#include "sessions.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lists_support.hpp"

namespace kelpdmd::sessions {
namespace {

using test_support::TempDir;
using ::testing::ElementsAre;

// Writes the text into a fresh directory under file_name and parses it. The directory goes away
// when the call returns, so the file exists only for the parse. The defaults give id "s" and type
// "x11", which the entry helper assumes.
std::optional<kelpdm::SessionInfo> parse_text(std::string_view text,
                                              const std::string& file_name = "s.desktop",
                                              std::string_view type = "x11") {
    TempDir dir;
    return parse_desktop_file(dir.write(file_name, text), type);
}

// An expected value of nullopt means the parser must reject the file outright.
struct EntryCase {
    std::string text;
    std::optional<kelpdm::SessionInfo> expected;
};
// Prints only the entry text, so a failing table row shows the input that caused it.
void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
}

class DesktopEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DesktopEntry, Parses) {
    EXPECT_EQ(parse_text(GetParam().text), GetParam().expected);
}

// Fixes id "s" and type "x11" to match parse_text's defaults. The id comes from the file name with
// ".desktop" removed.
kelpdm::SessionInfo entry(std::string name, std::optional<std::string> comment, std::string exec) {
    return {"s", std::move(name), std::move(comment), std::move(exec), "x11"};
}

// The rows pin down several rules. A missing Exec rejects the file, while an empty Exec is
// accepted. Name falls back to the id, and a localized key such as Name[de] is not a Name key.
// Whitespace around a whole line is stripped, but a space before '=' spoils the key and spaces
// after '=' are kept. CR before LF is dropped and inner spaces of a value survive. A later key
// overrides an earlier one, and '#' lines are ignored. One invalid byte rejects the whole file,
// and so does an empty file.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopEntry,
    ::testing::Values(
        EntryCase{"[Desktop Entry]\nName=Plasma\nComment=KDE\nExec=startplasma-x11\n",
                  entry("Plasma", "KDE", "startplasma-x11")},
        // Groups mean nothing: the last Name anywhere wins.
        EntryCase{"[Desktop Entry]\nName=Plasma\nExec=a\n[Desktop Action s]\nName=Settings\n",
                  entry("Settings", std::nullopt, "a")},
        EntryCase{"[Desktop Entry]\nName=Plasma\n", std::nullopt},
        EntryCase{"Name=Plasma\nExec=\n", entry("Plasma", std::nullopt, "")},
        EntryCase{"Exec=x\n", entry("s", std::nullopt, "x")},
        EntryCase{"Name[de]=Sitzung\nExec=x\n", entry("s", std::nullopt, "x")},
        EntryCase{"   Name=Foo  \nExec=x", entry("Foo", std::nullopt, "x")},
        EntryCase{"Name = Foo\nExec=x\n", entry("s", std::nullopt, "x")},
        EntryCase{"Name=  Foo\nExec=x\n", entry("  Foo", std::nullopt, "x")},
        EntryCase{"\xc2\xa0\xe3\x80\x80Name=Wide\xe2\x80\x83\nExec=x\n",
                  entry("Wide", std::nullopt, "x")},
        EntryCase{"Name=A\r\nComment=\r\nExec=run  --flag  x\r\n",
                  entry("A", "", "run  --flag  x")},
        EntryCase{"Exec=first\nExec=second\n# Exec=comment\n", entry("s", std::nullopt, "second")},
        EntryCase{"Name=Bad\xff\nExec=x\n", std::nullopt}, EntryCase{"", std::nullopt}));

// The suffix must be exactly ".desktop" in lowercase, and the file name must be valid UTF-8. Only
// the last ".desktop" is cut, so a bare ".desktop" yields an empty id, and therefore an empty name
// through the fallback.
TEST(DesktopEntry, FileNameRules) {
    EXPECT_FALSE(parse_text("Exec=x\n", "readme.txt"));
    EXPECT_FALSE(parse_text("Exec=x\n", "Session.DESKTOP"));
    EXPECT_FALSE(parse_text("Exec=x\n", "bad\xff.desktop"));
    auto bare = parse_text("Exec=x\n", ".desktop", "wayland");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->id, "");
    EXPECT_EQ(bare->name, "");
    EXPECT_EQ(bare->session_type, "wayland");
    auto dotted = parse_text("Exec=x\n", "gnome.classic.desktop");
    ASSERT_TRUE(dotted);
    EXPECT_EQ(dotted->id, "gnome.classic");
}

// A missing path, a directory and a FIFO all give nullopt. The FIFO case would hang the test if
// the parser blocked while opening it.
TEST(DesktopEntry, UnreadableThingsAreNone) {
    TempDir dir;
    EXPECT_FALSE(parse_desktop_file(dir.path() / "missing.desktop", "x11"));
    EXPECT_FALSE(parse_desktop_file(dir.mkdir("dir.desktop"), "x11"));
    auto fifo = dir.path() / "pipe.desktop";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(parse_desktop_file(fifo, "x11"));  // and does not wait for a writer
}

// Joins name, id and type so that one ElementsAre checks all three and the order together.
std::vector<std::string> names(const std::vector<kelpdm::SessionInfo>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name + "/" + s.id + "/" + s.session_type);
    return out;
}

// The four directories follow the order of default_session_dirs: two x11 directories, then two
// wayland ones.
struct SessionDirs {
    TempDir root;
    std::vector<SessionDir> dirs{{root.path() / "usr-x", "x11"},
                                 {root.path() / "local-x", "x11"},
                                 {root.path() / "usr-w", "wayland"},
                                 {root.path() / "local-w", "wayland"}};
    // Each directory sits directly under root, so its last path component plus the file name is
    // the path relative to root.
    void add(std::size_t dir, const std::string& file, std::string_view text) const {
        root.write(dirs[dir].path.filename() / file, text);
    }
};

// Byte order puts "Xfce" before "xfce" and "GNOME" before "GNOME Classic". The three "Alpha"
// entries keep directory order: usr-x, local-x, then usr-w. The same id in two directories is not
// merged. A .txt file and an entry without Exec are skipped.
TEST(ListSessions, SortsByNameInByteOrderKeepingDirectoryOrderForEqualNames) {
    SessionDirs fx;
    fx.add(0, "b.desktop", "Name=Alpha\nExec=x\n");
    fx.add(2, "a.desktop", "Name=Alpha\nExec=w\n");
    fx.add(0, "x1.desktop", "Name=xfce\nExec=x\n");
    fx.add(1, "x2.desktop", "Name=Xfce\nExec=x\n");
    fx.add(3, "g2.desktop", "Name=GNOME Classic\nExec=x\n");
    fx.add(2, "g1.desktop", "Name=GNOME\nExec=x\n");
    fx.add(1, "b.desktop", "Name=Alpha\nExec=again\n");  // same id, another directory: kept
    fx.add(0, "notes.txt", "Name=Nope\nExec=x\n");
    fx.add(3, "broken.desktop", "Name=NoExec\n");
    EXPECT_THAT(names(list_sessions(fx.dirs)),
                ElementsAre("Alpha/b/x11", "Alpha/b/x11", "Alpha/a/wayland", "GNOME/g1/wayland",
                            "GNOME Classic/g2/wayland", "Xfce/x2/x11", "xfce/x1/x11"));
}

// Only local-w receives a file, so the other three directories are simply absent. The entry
// without a Name takes its id as its name.
TEST(ListSessions, MissingAndUnreadableDirectoriesArePassedOver) {
    SessionDirs fx;
    fx.add(3, "only.desktop", "Exec=x\n");
    auto list = list_sessions(fx.dirs);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (kelpdm::SessionInfo{"only", "only", std::nullopt, "x", "wayland"}));
    EXPECT_TRUE(list_sessions({{fx.root.path() / "nowhere", "x11"}}).empty());
    EXPECT_TRUE(list_sessions({}).empty());
}

// Only the paths and two of the types are checked. Their order is the one the session listing
// walks and keeps for equal names.
TEST(ListSessions, TheDefaultDirectoriesAreTheSystemOnes) {
    const auto& dirs = default_session_dirs();
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[0].path, "/usr/share/xsessions");
    EXPECT_EQ(dirs[1].path, "/usr/local/share/xsessions");
    EXPECT_EQ(dirs[2].path, "/usr/share/wayland-sessions");
    EXPECT_EQ(dirs[3].path, "/usr/local/share/wayland-sessions");
    EXPECT_EQ(dirs[1].session_type, "x11");
    EXPECT_EQ(dirs[2].session_type, "wayland");
}

// The icon directory is created up front. Each call rewrites the same passwd file, so a fixture
// can list several times.
struct Users {
    TempDir root;
    std::filesystem::path icons = root.mkdir("icons");
    std::vector<kelpdm::UserInfo> list(std::string_view passwd) const {
        return list_users(root.write("passwd", passwd), icons);
    }
};

std::vector<std::string> user_names(const std::vector<kelpdm::UserInfo>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u.name);
    return out;
}

// The full name is the GECOS field up to the first comma. No avatar is expected because the home
// does not exist in the temp tree and the icon directory is empty.
TEST(ListUsers, ReadsNameFullNameAndHome) {
    Users fx;
    auto users = fx.list("tester:x:1000:1000:Test User,Room 1,,:/home/tester:/bin/bash\n");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0], (kelpdm::UserInfo{"tester", "Test User", "/home/tester", std::nullopt}));
}

// Only users whose uid lies in [1000, 60000] are kept, which drops 999, 60001 and 65534. A single
// leading '+' parses, but a doubled '+', hex, a minus sign, an empty uid and a value too large for
// 32 bits do not. nologin and /bin/false shells are excluded, although a path merely containing
// "false" is not. Fewer than seven fields rejects a line, while extra fields, an empty name, an
// empty shell, CRLF and a leading '#' do not.
TEST(ListUsers, IdRangeShellAndFieldRules) {
    Users fx;
    auto users = fx.list(
        "root:x:0:0:root:/root:/bin/bash\n"
        "sys:x:999:999::/:/bin/sh\n"
        "first:x:1000:1000::/h:/bin/sh\n"
        "last:x:60000:1::/h:/bin/sh\n"
        "over:x:60001:1::/h:/bin/sh\n"
        "nobody:x:65534:65534::/nonexistent:/bin/sh\n"
        "plus:x:+1001:1::/h:/bin/zsh\n"
        "twoplus:x:++1001:1::/h:/bin/zsh\n"
        "hex:x:0x3e9:1::/h:/bin/zsh\n"
        "neg:x:-1000:1::/h:/bin/zsh\n"
        "empty:x::1::/h:/bin/zsh\n"
        "huge:x:4294968296:1::/h:/bin/zsh\n"
        "nolog:x:1002:1::/h:/usr/sbin/nologin\n"
        "falsy:x:1003:1::/h:/bin/false\n"
        "falsetto:x:1004:1::/h:/opt/falsetto/bin/sh\n"
        "short:x:1005:1::/h\n"
        "extra:x:1006:1::/h:/bin/sh:more:fields\n"
        "# comment:x:1007:1::/h:/bin/sh\n"
        "\n"
        ":x:1008:1::/h:/bin/sh\r\n"
        "noshell:x:1009:1::/h:");
    EXPECT_THAT(user_names(users),
                ElementsAre("", "# comment", "extra", "first", "last", "noshell", "plus"));
}

// An empty GECOS gives nullopt, while ",,," gives an empty string, since the text before the first
// comma is empty.
TEST(ListUsers, FullNameIsTheGecosUpToTheFirstComma) {
    Users fx;
    auto users = fx.list(
        "a:x:1000:1::/h:/bin/sh\n"
        "b:x:1000:1:,,,:/h:/bin/sh\n"
        "c:x:1000:1:Carol:/h:/bin/sh\n");
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].full_name, std::nullopt);
    EXPECT_EQ(users[1].full_name, "");
    EXPECT_EQ(users[2].full_name, "Carol");
}

// Bytes compare unsigned: "Zed" < "al" < "zed" < the name starting with a byte of 0x80 or more.
// The two "al" lines keep file order, which the homes show.
TEST(ListUsers, SortedByNameInByteOrderKeepingFileOrderForEqualNames) {
    Users fx;
    auto users = fx.list(
        "zed:x:1000:1::/z:/bin/sh\n"
        "Zed:x:1001:1::/Z:/bin/sh\n"
        "al:x:1002:1::/first:/bin/sh\n"
        "\xc3\xa9mile:x:1003:1::/e:/bin/sh\n"
        "al:x:1003:1::/second:/bin/sh\n");
    ASSERT_EQ(users.size(), 5u);
    EXPECT_THAT(user_names(users), ElementsAre("Zed", "al", "al", "zed", "\xc3\xa9mile"));
    EXPECT_EQ(users[1].home, "/first");
    EXPECT_EQ(users[2].home, "/second");
}

// Candidates are tried in order: home/.face, then home/.face.icon, then icons/<user name>. "svc"
// shares an empty home with "none" and differs only by having an icon.
TEST(ListUsers, AvatarIsTheFirstCandidateThatExists) {
    Users fx;
    auto both = fx.root.mkdir("both");
    fx.root.write("both/.face", "x");
    fx.root.write("both/.face.icon", "x");
    auto icon = fx.root.mkdir("icon");
    fx.root.write("icon/.face.icon", "x");
    fx.root.mkdir("none");
    fx.root.write("icons/svc", "x");
    auto link = fx.root.mkdir("link");
    // The link points at a path that is never created, so existence is judged through the link.
    std::filesystem::create_symlink(fx.root.path() / "missing", link / ".face");
    fx.root.write("icons/link", "x");
    std::string passwd = "both:x:1000:1::" + both.string() + ":/bin/sh\n" +
                         "icon:x:1000:1::" + icon.string() + ":/bin/sh\n" +
                         "none:x:1000:1::" + (fx.root.path() / "none").string() + ":/bin/sh\n" +
                         "svc:x:1000:1::" + (fx.root.path() / "none").string() + ":/bin/sh\n" +
                         "link:x:1000:1::" + link.string() + ":/bin/sh\n";
    auto users = fx.list(passwd);
    ASSERT_EQ(users.size(), 5u);
    EXPECT_EQ(users[0].avatar, (both / ".face").string());
    EXPECT_EQ(users[1].avatar, (icon / ".face.icon").string());
    // A dangling link does not exist: the next candidate is taken.
    EXPECT_EQ(users[2].avatar, (fx.icons / "link").string());
    EXPECT_EQ(users[3].avatar, std::nullopt);
    EXPECT_EQ(users[4].avatar, (fx.icons / "svc").string());
}

// The candidates as std::filesystem joins them, whatever the home and the name look like: an
// empty home joins to a relative name, a name that climbs or descends is taken as a path.
TEST(ListUsers, AvatarPathsJoinAsPathsDo) {
    Users fx;
    const auto home = fx.root.mkdir("home");
    fx.root.write("home/.face.icon", "x");
    fx.root.mkdir("icons/sub");
    fx.root.write("icons/sub/pic", "x");
    const std::string icons = fx.icons.string();
    std::string passwd;
    // For "." and "..", the icon join names the icon directory itself or its parent. Both exist,
    // so existence accepts directories. Sorted, "." comes before ".." and before "slash".
    for (const char* name : {"..", ".", "sub/pic", "sub/none"}) {
        passwd += std::string(name) + ":x:1000:1::/nonexistent:/bin/sh\n";
    }
    // The trailing slash makes the join add no second separator, giving home/.face.icon.
    passwd += "slash:x:1000:1::" + home.string() + "/:/bin/sh\n";
    auto users = fx.list(passwd);
    ASSERT_EQ(users.size(), 5u);
    EXPECT_EQ(users[0].avatar, icons + "/.");
    EXPECT_EQ(users[1].avatar, icons + "/..");
    EXPECT_EQ(users[2].avatar, home.string() + "/.face.icon");
    EXPECT_EQ(users[3].avatar, std::nullopt);
    EXPECT_EQ(users[4].avatar, icons + "/sub/pic");
    // Without the icon directory, only the homes count.
    EXPECT_EQ(list_users(fx.root.write("passwd", passwd), fx.root.path() / "gone")[1].avatar,
              std::nullopt);
}

// A long list, looked at by several threads, gives each user their own picture and keeps the
// byte order, equal names in the file's order.
TEST(ListUsers, ALongListFindsEachUsersOwnPicture) {
    Users fx;
    constexpr int kUsers = 1500;
    std::string passwd;
    std::vector<kelpdm::UserInfo> expected;
    // The loop runs from 1499 down to 0, so names u0 to u699 repeat up to three times. For
    // example, u2 comes from i=1402, 702 and 2. Only i=2 writes icons/u2, since it is below 700
    // with i%4 equal to 2. The later loop then gives that icon to all three u2 entries, which have
    // no picture of their own at home.
    for (int i = kUsers - 1; i >= 0; --i) {
        const std::string name = "u" + std::to_string(i % 700);
        const auto home = fx.root.mkdir("home/" + std::to_string(i));
        std::optional<std::string> avatar;
        if (i % 4 == 0) avatar = fx.root.write("home/" + std::to_string(i) + "/.face", "x").string();
        if (i % 4 == 1) {
            avatar = fx.root.write("home/" + std::to_string(i) + "/.face.icon", "x").string();
        }
        if (i % 4 == 2 && i < 700) avatar = fx.root.write("icons/" + name, "x").string();
        passwd += name + ":x:" + std::to_string(1000 + i) + ":1::" + home.string() + ":/bin/sh\n";
        expected.push_back({name, std::nullopt, home.string(), avatar});
    }
    // Pictures of the icon directory belong to every user of that name without one at home.
    for (auto& user : expected) {
        const auto icon = fx.icons / user.name;
        if (!user.avatar && std::filesystem::exists(icon)) user.avatar = icon.string();
    }
    // Expected holds users in file order, so a stable sort reproduces the required order for equal
    // names. The comparison is byte order, so "u10" comes before "u2".
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(fx.list(passwd), expected);
}

// Both a missing file and a path that names a directory must yield an empty list, not an error.
TEST(ListUsers, UnreadablePasswdGivesNoUsers) {
    Users fx;
    EXPECT_TRUE(list_users(fx.root.path() / "missing", fx.icons).empty());
    EXPECT_TRUE(list_users(fx.root.path(), fx.icons).empty());
}

// Any user may write bytes of their choice into their own GECOS field (chfn -r sets the room):
// such a line is theirs alone to lose, every other user stays listed.
TEST(ListUsers, LinesThatAreNotUtf8ArePassedOverAndTheOthersListed) {
    // Only the lines with invalid bytes are dropped, including the last line, which has no
    // newline. The CRLF line still parses, and its full name keeps its multibyte text unchanged.
    Users fx;
    auto users = fx.list(
        "ann:x:1000:1:Ann,Room 1,,:/h:/bin/sh\n"
        "mal:x:1001:1:Mal,\xff\xfe,,:/h:/bin/sh\n"   // a room that is no UTF-8
        "bad\xc3:x:1002:1::/h:/bin/sh\n"              // a sequence cut short
        "sur:x:1003:1:\xed\xa0\x80:/h:/bin/sh\n"    // a surrogate
        "lon:x:1004:1:\xc0\xaf:/h:/bin/sh\n"         // an overlong form
        "\xc3\xa9mile:x:1005:1:\xc3\x89mile Zola:/h:/bin/sh\r\n"
        "bo:x:1006:1::/h:/bin/sh\n"
        "end:x:1007:1:\xe2\x82:/h:/bin/sh");  // cut short at the end of the file
    EXPECT_THAT(user_names(users), ElementsAre("ann", "bo", "\xc3\xa9mile"));
    EXPECT_EQ(users[2].full_name, "\xc3\x89mile Zola");
}

}  // namespace
}  // namespace kelpdmd::sessions
