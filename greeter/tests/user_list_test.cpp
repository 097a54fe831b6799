#include "widgets/user_list.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <kelpdm/error.hpp>

#include "form_canvas.hpp"
#include "image_fixtures.hpp"
#include "theme.hpp"

namespace kelpdm::greeter {
namespace {

namespace fs = std::filesystem;

using fixtures::TempDir;

UserInfo user(std::string name, std::optional<std::string> full_name = std::nullopt,
              std::string home = "") {
    return UserInfo{std::move(name), std::move(full_name), std::move(home), std::nullopt};
}

// The list with a cache that looks for pictures only under `root`.
UserList list_of(std::vector<UserInfo> users, const fs::path& root) {
    return UserList(std::move(users), AvatarCache(UserList::avatar_size, root / "icons"));
}

TEST(UserList, SelectsTheFirstUserFromTheStart) {
    TempDir dir;
    EXPECT_EQ(list_of({user("ann"), user("bo")}, dir.path()).selected, 0u);
    EXPECT_FALSE(list_of({}, dir.path()).selected);
}

TEST(UserList, PlacementCentresTheRowAboveTheForm) {
    TempDir dir;
    UserList two = list_of({user("ann"), user("bo")}, dir.path());
    two.place(500, 400);
    EXPECT_EQ(two.x, 500 - 76);
    EXPECT_EQ(two.y, 120);
    EXPECT_EQ(two.item(1).left, two.x + 88);
    UserList none = list_of({}, dir.path());
    none.place(500, 400);
    EXPECT_EQ(none.x, 500);
}

TEST(UserList, ItemGeometry) {
    TempDir dir;
    UserList list = list_of({user("ann"), user("bo")}, dir.path());
    list.place(500, 400);
    const UserItemGeometry second = list.item(1);
    EXPECT_EQ(second.left, 512);
    EXPECT_EQ(second.top, 120);
    EXPECT_EQ(second.size, 64);
    EXPECT_EQ(second.centre_x, 544);
    EXPECT_EQ(second.centre_y, 152);
    EXPECT_EQ(second.ring_radius, 34);
    EXPECT_EQ(second.label_top, 192);
}

TEST(UserList, ItemHitAreasAreInclusiveAndLeaveTheGapsOut) {
    TempDir dir;
    UserList list = list_of({user("ann"), user("bo")}, dir.path());
    list.place(500, 400);
    const double x = list.x;
    const double y = list.y;
    struct Case {
        double px, py;
        std::optional<std::size_t> item;
        bool in_row;
    } cases[] = {
        {x, y, 0, true},
        {x + 32, y + 92, 0, true},  // the bottom edge, under the label
        {x + 32, y + 92.5, std::nullopt, false},
        {x + 64, y + 10, 0, true},             // the right edge of the first picture
        {x + 70, y + 10, std::nullopt, true},  // the gap belongs to the row only
        {x + 87.5, y + 10, std::nullopt, true},
        {x + 88, y + 10, 1, true},
        {x + 152, y + 92, 1, true},  // the row's far corner
        {x + 152.5, y + 10, std::nullopt, false},
        {x - 0.5, y + 10, std::nullopt, false},
        {x + 32, y - 0.5, std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.item_at(c.px, c.py), c.item) << c.px - x << ", " << c.py - y;
        EXPECT_EQ(list.contains(c.px, c.py), c.in_row) << c.px - x << ", " << c.py - y;
    }
}

TEST(UserList, EmptyListHitsNothing) {
    TempDir dir;
    UserList list = list_of({}, dir.path());
    list.place(500, 400);
    for (double px : {499.0, 500.0, 501.0}) {
        for (double py : {120.0, 150.0, 212.0}) {
            EXPECT_FALSE(list.contains(px, py));
            EXPECT_FALSE(list.item_at(px, py));
        }
    }
}

TEST(UserList, HueComesFromTheLoginNameBytes) {
    struct Case {
        const char* name;
        double hue;
    } cases[] = {
        {"", 0.0},
        {"bo", 269.0 / 360},             // 98 * 31 + 111 = 3149
        {"administrator", 317.0 / 360},  // wraps in 32 bits
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(user_hue(c.name), c.hue) << c.name;
}

TEST(UserList, InitialsAndLabels) {
    struct Case {
        UserInfo user;
        const char* initials;
        const char* label;
    } cases[] = {
        {user("bo"), "B", "bo"},
        {user("msmith", "Mary Ann Smith"), "MS", "Mary"},
        {user("blank", "   "), "?", "blank"},
        {user("empty", ""), "?", "empty"},
        {user("ez", "\u2003\u00e9mile\tZola "), "\u00c9Z", "\u00e9mile"},
        // Line tabulation and next line are white space to the label as to the initials.
        {user("vt", "Ann\vLee"), "AL", "Ann"},
        {user("nel", "\u0085Ann\u0085Lee"), "AL", "Ann"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(user_initials(c.user), c.initials) << c.user.name;
        EXPECT_EQ(user_label(c.user), c.label) << c.user.name;
    }
}

using testing::brightest;
using testing::BrokenContext;
using testing::Canvas;
using testing::near_color;
using testing::Rgb;

const Rgb black{0, 0, 0};

Rgb to_bytes(const RgbColor& colour) {
    return {int(std::lround(colour.red * 255)), int(std::lround(colour.green * 255)),
            int(std::lround(colour.blue * 255))};
}

// A 128 x 128 straight-alpha PNG: an opaque blue disc of radius 40 in the middle, and around
// it fully transparent white, the colour that a careless blend turns into a bright fringe.
void write_disc_picture(const fs::path& file) {
    const RgbaImage picture =
        fixtures::make_image(128, 128, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
            const bool inside = std::hypot(x + 0.5 - 64, y + 0.5 - 64) <= 40;
            p[0] = inside ? 0 : 255;
            p[1] = inside ? 0 : 255;
            p[2] = 255;
            p[3] = inside ? 255 : 0;
        });
    fixtures::write_file(file, fixtures::encode(picture, "png"));
}

// Two users side by side: items at x = 100 and 188, top 100.
struct Row {
    TempDir dir;
    UserList list;
    explicit Row(std::vector<UserInfo> users) : list(list_of(std::move(users), dir.path())) {
        list.x = 100;
        list.y = 100;
    }
};

TEST(UserListDrawing, InitialsCircleCarriesTheHueColourAndTheRingMarksTheSelected) {
    Canvas canvas(400, 400);
    const Theme theme;
    Row row({user("bo"), user("cy", "Cy Young")});
    row.list.render(canvas.cr(), canvas.text(), theme);
    canvas.save_png("user_list_initials");

    // Above the initials, inside each circle (centres at (132, 132) and (220, 132)).
    EXPECT_TRUE(near_color(canvas.at(131, 106), to_bytes(avatar_hue_color(user_hue("bo")))));
    EXPECT_TRUE(near_color(canvas.at(219, 106), to_bytes(avatar_hue_color(user_hue("cy")))));
    // The initials are white on the circle.
    EXPECT_GE(brightest(canvas, 120, 120, 24, 24), 250);
    // The ring: radius 34 around the selected user's centre, three pixels wide.
    EXPECT_TRUE(near_color(canvas.at(166, 131), {77, 153, 255}));
    EXPECT_TRUE(near_color(canvas.at(131, 97), {77, 153, 255}));
    EXPECT_TRUE(near_color(canvas.at(254, 131), black));
    // Labels under the pictures: the selected one opaque, the other at 0.9.
    EXPECT_GE(brightest(canvas, 100, 172, 64, 18), 250);
    const int other = brightest(canvas, 188, 172, 64, 18);
    EXPECT_GT(other, 200);
    EXPECT_LT(other, 240);
}

TEST(UserListDrawing, HueDoesNotDependOnTheFullName) {
    Canvas canvas(400, 400);
    Row row({user("bo", "Bo Diddley")});
    row.list.render(canvas.cr(), canvas.text(), Theme());
    EXPECT_TRUE(near_color(canvas.at(131, 106), to_bytes(avatar_hue_color(user_hue("bo")))));
}

TEST(UserListDrawing, TransparentPictureCornersShowWhatLiesBeneathWithoutFringe) {
    Canvas canvas(400, 400);
    Row row({user("ann")});
    row.list.users[0].home = (row.dir.path() / "ann").string();
    write_disc_picture(row.dir.path() / "ann" / ".face");
    row.list.selected.reset();
    row.list.render(canvas.cr(), canvas.text(), Theme());
    canvas.save_png("user_list_picture");

    // The disc, scaled by one half, has radius 20 around (132, 132); the item circle 32.
    EXPECT_TRUE(near_color(canvas.at(131, 131), {0, 0, 255}));
    EXPECT_TRUE(near_color(canvas.at(131, 106), black));
    // Across the disc's edge every pixel lies between the picture and the background: a
    // transparent white that leaked in would lift red and green.
    int brightest_red_green = 0;
    for (int y = 100; y < 164; ++y) {
        for (int x = 100; x < 164; ++x) {
            const Rgb p = canvas.at(x, y);
            brightest_red_green = std::max({brightest_red_green, p.r, p.g});
        }
    }
    EXPECT_LE(brightest_red_green, 3);
}

TEST(UserListDrawing, EmptyListDrawsNothing) {
    Canvas canvas(400, 400);
    Row row({});
    row.list.render(canvas.cr(), canvas.text(), Theme());
    for (int y = 0; y < canvas.height(); y += 7)
        for (int x = 0; x < canvas.width(); x += 7)
            ASSERT_TRUE(near_color(canvas.at(x, y), black, 0)) << x << ", " << y;
}

TEST(UserListDrawing, FailedFillEndsTheDrawingWithAnError) {
    Canvas canvas(400, 400);
    BrokenContext broken;
    Row row({user("bo")});
    EXPECT_THROW(row.list.render(broken.cr(), canvas.text(), Theme()), Error);
}

}  // namespace
}  // namespace kelpdm::greeter
