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
#include "transition.hpp"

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

// Far more users than the row can show on the screen: u0000, u0001, ... without pictures.
std::vector<UserInfo> many_users(std::size_t count) {
    std::vector<UserInfo> users;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(10000 + i);
        name[0] = 'u';
        users.push_back(user(name));
    }
    return users;
}

TEST(UserListDrawing, OnlyTheItemsThatMeetTheRegionAreDrawnAndLookedUp) {
    const Theme theme;
    struct Case {
        const char* what;
        double alpha;   // 1: drawn directly; below: through the fade
        bool clipped;   // to a damage rectangle over the middle item's picture
        std::size_t most;
    } cases[] = {
        {"whole canvas", 1.0, false, 12},
        {"fading", 0.5, false, 12},
        {"damage rectangle", 1.0, true, 6},
    };
    for (const Case& c : cases) {
        Canvas canvas(400, 300);
        Row row(many_users(3000));
        row.list.place(200, 400);  // centred: the row runs some 130,000 pixels to either side
        const std::size_t middle = 1500;
        const UserItemGeometry at = row.list.item(middle);
        if (c.clipped) {
            cairo_rectangle(canvas.cr(), at.left + 8, at.top + 8, 16, 16);
            cairo_clip(canvas.cr());
        }
        const DrawWidgets layer = [&](cairo_t* cr) { row.list.render(cr, canvas.text(), theme); };
        render_with_fade(canvas.cr(), c.alpha, {&layer, 1});
        EXPECT_LE(row.list.avatar_cache.looked_up(), c.most) << c.what;
        // The item in the middle is drawn all the same.
        const RgbColor hue = avatar_hue_color(user_hue(row.list.users[middle].name));
        const Rgb expected = to_bytes({hue.red * c.alpha, hue.green * c.alpha, hue.blue * c.alpha});
        EXPECT_TRUE(near_color(canvas.at(int(at.left) + 12, int(at.top) + 12), expected)) << c.what;
    }
}

// The row drawn into a damage rectangle gives there exactly what it gives when drawn whole,
// also from an item whose square lies beyond the canvas but whose long label reaches in.
TEST(UserListDrawing, ARegionShowsWhatTheWholeRowShowsThere) {
    const Theme theme;
    std::vector<UserInfo> users{user("wide", std::string(80, 'W') + " Wright")};
    for (UserInfo& u : many_users(40)) users.push_back(std::move(u));
    Row whole_row(users);
    whole_row.list.x = -300;  // the first item's centre at -268, its label about 1,100 wide
    whole_row.list.y = 60;
    Canvas whole(600, 300);
    whole_row.list.render(whole.cr(), whole.text(), theme);
    // Only the first item's label lies there, right of the fourth item's and left of the
    // fifth's (whose centres are at -4 and 84).
    EXPECT_GE(brightest(whole, 20, 132, 40, 18), 200);

    const cairo_rectangle_int_t regions[] = {
        {0, 0, 600, 300},    // everything
        {0, 130, 50, 25},    // the far label alone
        {50, 60, 20, 100},   // through the middle of an item
        {131, 50, 2, 120},   // the gap between two items, and their rings' edges
        {300, 90, 300, 10},  // a band across many pictures
        {590, 0, 10, 300},   // the right edge
    };
    for (const cairo_rectangle_int_t& r : regions) {
        Row part_row(users);
        part_row.list.x = whole_row.list.x;
        part_row.list.y = whole_row.list.y;
        Canvas part(600, 300);
        cairo_rectangle(part.cr(), r.x, r.y, r.width, r.height);
        cairo_clip(part.cr());
        part_row.list.render(part.cr(), part.text(), theme);
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) {
                // cairo itself moves an antialiased edge by a few levels under a clip; an item
                // left out would leave black where it shows.
                ASSERT_TRUE(near_color(part.at(x, y), whole.at(x, y), 8))
                    << x << ", " << y << " in " << r.x << ", " << r.y;
            }
        }
    }
}

TEST(UserListDrawing, FailedFillEndsTheDrawingWithAnError) {
    Canvas canvas(400, 400);
    BrokenContext broken;
    Row row({user("bo")});
    EXPECT_THROW(row.list.render(broken.cr(), canvas.text(), Theme()), Error);
}

}  // namespace
}  // namespace kelpdm::greeter
