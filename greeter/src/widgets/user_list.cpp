#include "widgets/user_list.hpp"

#include <pango/pangocairo.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "theme.hpp"

namespace kelpdm::greeter {
namespace {

// Every number of the row's look lives here, next to the hit tests that share them.
constexpr double ring_gap = 2;  // between the picture's edge and the ring's centre line
constexpr double ring_line_width = 3;
constexpr Color ring_colour{0.3, 0.6, 1.0, 1.0};
constexpr double label_gap = 8;   // between the picture and the label
constexpr double hit_below = 28;  // the clickable area reaches over the label
constexpr int label_points = 11;
constexpr double other_label_alpha = 0.9;
// Placement around the UI centre: above the login form.
constexpr double offset_above_centre = 280;

// The first run of characters that are not Unicode white space (as the initials see it);
// empty when there is none.
std::string_view first_word(std::string_view text) {
    const std::vector<std::string_view> words = unicode_words(text);
    return words.empty() ? std::string_view() : words.front();
}

// An empty home is no home: joined with a picture's name it would point into whatever
// directory the greeter happens to run in.
std::optional<std::string> home_of(const UserInfo& user) {
    if (user.home.empty()) return std::nullopt;
    return user.home;
}

}  // namespace

double user_hue(std::string_view name) {
    std::uint32_t h = 0;
    for (const char c : name) h = h * 31 + static_cast<unsigned char>(c);
    return static_cast<double>(h % 360) / 360.0;
}

std::string user_initials(const UserInfo& user) {
    return get_initials(user.full_name ? *user.full_name : user.name);
}

std::string user_label(const UserInfo& user) {
    if (user.full_name) {
        const std::string_view word = first_word(*user.full_name);
        if (!word.empty()) return std::string(word);
    }
    return user.name;
}

UserList::UserList(std::vector<UserInfo> users, AvatarCache cache)
    : users(std::move(users)), avatar_cache(std::move(cache)) {
    if (!this->users.empty()) selected = 0;
}

void UserList::place(double cx, double cy) {
    x = users.empty() ? cx : cx - row_width() / 2;
    y = cy - offset_above_centre;
}

double UserList::row_width() const {
    return static_cast<double>(users.size()) * (item_size + spacing) - spacing;
}

UserItemGeometry UserList::item(std::size_t index) const {
    const double left = x + static_cast<double>(index) * (item_size + spacing);
    return {
        .left = left,
        .top = y,
        .size = item_size,
        .centre_x = left + item_size / 2,
        .centre_y = y + item_size / 2,
        .ring_radius = item_size / 2 + ring_gap,
        .label_top = y + item_size + label_gap,
        .hit = {left, y, item_size, item_size + hit_below},
    };
}

std::optional<std::size_t> UserList::item_at(double px, double py) const {
    for (std::size_t i = 0; i < users.size(); ++i) {
        if (item(i).hit.contains(px, py)) return i;
    }
    return std::nullopt;
}

bool UserList::contains(double px, double py) const {
    if (users.empty()) return false;
    return Rect{x, y, row_width(), item_size + hit_below}.contains(px, py);
}

namespace {

// How far from an item's centre line its drawing may reach sideways. The picture and the ring
// stay inside the ring's outer edge; a text is bounded by its bytes without being laid out: no glyph
// of a font is drawn wider than four of its ems for each byte of UTF-8 that it takes (a tab,
// the widest of the one-byte characters, takes eight spaces, about 2.5 ems), with an em on
// either side for ink beyond the advances. A far-off item with a long name may thus be drawn
// in vain, never left out where it shows.
constexpr double ems_per_byte = 4;

double text_reach(std::size_t bytes, double em) {
    return (static_cast<double>(bytes) * ems_per_byte / 2 + 1) * em;
}

// The user-space size of an em at `points` in the context (pango's default of 96 dots per
// inch when it sets none).
double em_of(PangoContext* text, double points) {
    const double dpi = text != nullptr ? pango_cairo_context_get_resolution(text) : -1;
    return points * (dpi > 0 ? dpi : 96) / 72;
}

// The distance from `centre` to the span [left, right]; 0 inside it.
double distance_to(double centre, double left, double right) {
    return centre < left ? left - centre : centre > right ? centre - right : 0;
}

}  // namespace

bool UserList::may_reach(std::size_t index, double left, double right, PangoContext* text) const {
    const UserItemGeometry at = item(index);
    const double away = distance_to(at.centre_x, left, right);
    // NaN coordinates fail every comparison: such an item is drawn as it always was.
    if (!(away > at.ring_radius + ring_line_width / 2 + 1)) return true;
    const UserInfo& user = users[index];
    const std::string& source = user.full_name ? *user.full_name : user.name;
    // The label and the initials come from that text; each is measured by its bytes only
    // when the whole text's bytes could reach this far.
    const double label_em = em_of(text, label_points);
    const double initials_em = em_of(text, std::trunc(at.size * 0.4));
    constexpr std::size_t widest_initials = 24;  // two characters, each up to three upper-cased
    if (!(away > text_reach(source.size(), label_em)) &&
        !(away > text_reach(user_label(user).size(), label_em))) {
        return true;
    }
    return !(away > text_reach(widest_initials, initials_em)) &&
           !(away > text_reach(user_initials(user).size(), initials_em));
}

void UserList::render(cairo_t* cr, PangoContext* text, const Theme& theme) {
    // Only the items whose drawing can meet the region being drawn are drawn, laid out and
    // looked up: with thousands of users the row runs far beyond the screen, and the rest
    // would cost every frame (and the first one their pictures' search) for nothing.
    // A context in an error state has no clip to go by: its first drawing reports the error.
    const bool culled = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    double left = 0, top = 0, right = 0, bottom = 0;
    if (culled) {
        cairo_clip_extents(cr, &left, &top, &right, &bottom);
        if (!(left < right) || !(top < bottom)) return;
    }
    for (std::size_t i = 0; i < users.size(); ++i) {
        if (!culled || may_reach(i, left, right, text)) render_item(cr, text, theme, i);
    }
}

void UserList::render_item(cairo_t* cr, PangoContext* text, const Theme& theme, std::size_t index) {
    const UserInfo& user = users[index];
    const UserItemGeometry at = item(index);
    if (const AvatarPicture* picture = avatar_cache.get(user.name, home_of(user))) {
        render_avatar_image(cr, *picture, at.left, at.top, at.size);
    } else {
        render_avatar_fallback(cr, text, user_initials(user), at.left, at.top, at.size,
                               user_hue(user.name));
    }

    cairo_new_path(cr);
    const bool is_selected = selected == index;
    if (is_selected) {
        cairo_arc(cr, at.centre_x, at.centre_y, at.ring_radius, 0, 2 * M_PI);
        set_source(cr, ring_colour);
        cairo_set_line_width(cr, ring_line_width);
        stroke_checked(cr);
    }

    Layout label = make_layout(text, user_label(user), theme.font_family, label_points);
    const int label_width = pixel_size(label.get()).width;
    set_source_rgb(cr, theme.text_primary, is_selected ? 1.0 : other_label_alpha);
    show_layout(cr, label.get(), at.left + (at.size - label_width) / 2, at.label_top);
}

}  // namespace kelpdm::greeter
