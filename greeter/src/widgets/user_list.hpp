// The row of users above the login form: pictures or initials, a ring on the selected user and
// first names below.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kelpdm/protocol.hpp>

#include "avatar.hpp"
#include "widgets/common.hpp"

namespace kelpdm::greeter {

struct Theme;

// The square and label anchor of one user; drawing and hit tests both come from here.
struct UserItemGeometry {
    double left;      // of the picture square
    double top;       // of the picture square
    double size;      // side of the picture square
    double centre_x;  // of the picture and the ring
    double centre_y;
    double ring_radius;
    double label_top;
    Rect hit;  // the picture square and the label under it
};

class UserList {
  public:
    // Pictures are kept at twice the item size so that they stay sharp when scaled down.
    static constexpr unsigned avatar_size = 128;
    static constexpr double default_item_size = 64;
    static constexpr double default_spacing = 24;
    // The initials' size at the default item size (0.4 of it, whole points).
    static constexpr int initials_points = static_cast<int>(default_item_size * 0.4);

    explicit UserList(std::vector<UserInfo> users, AvatarCache cache = AvatarCache(avatar_size));

    // Centres the row horizontally on (cx, cy) and puts it above the login form.
    void place(double cx, double cy);

    UserItemGeometry item(std::size_t index) const;
    // The first user whose item (picture square and label, the gaps left out) holds the point.
    std::optional<std::size_t> item_at(double px, double py) const;
    // The whole row, gaps included; false for an empty list.
    bool contains(double px, double py) const;

    // Draws the items whose drawing can meet the region being drawn (the clip's extents);
    // only those are laid out and have their pictures looked up. Throws Error when a fill or
    // stroke fails.
    void render(cairo_t* cr, PangoContext* text, const Theme& theme);

    std::vector<UserInfo> users;
    std::optional<std::size_t> selected;
    AvatarCache avatar_cache;
    double x = 0;
    double y = 0;
    double item_size = default_item_size;
    double spacing = default_spacing;

  private:
    double row_width() const;
    // Whether item `index`'s drawing may reach into [left, right] (user space); false only
    // when it cannot.
    bool may_reach(std::size_t index, double left, double right, PangoContext* text) const;
    void render_item(cairo_t* cr, PangoContext* text, const Theme& theme, std::size_t index);
};

// A colour for a user without a picture that stays the same across runs: it depends on the
// login name only, so a changed full name keeps the user's colour.
double user_hue(std::string_view name);
// The initials of the full name when there is one, else of the login name.
std::string user_initials(const UserInfo& user);
// The first word of the full name, else the login name.
std::string user_label(const UserInfo& user);

}  // namespace kelpdm::greeter
