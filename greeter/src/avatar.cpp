/*
 * Finds a user's picture and decodes it once into a square surface, or, when none can be used,
 * draws initials on a coloured circle instead. The cache keys each result by user name, and an
 * absent picture is kept too. Candidates come from the home directory first, then the icon
 * directory. The first candidate that decodes within the limits wins. Initials come from the same
 * Unicode white-space split that unicode_words uses. Both renderers clip or fill a circle
 * inscribed in the given square.
 */
#include "avatar.hpp"

#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"

namespace kelpdm::greeter {

namespace {

constexpr std::string_view kTarget = "kelpdm_greeter::avatar";

// cairo records a failure on the context rather than returning it, so this reads the stored status
// after drawing and turns the first failure into an Error with `what` as its context.
void check(cairo_t* cr, const char* what) {
    const cairo_status_t status = cairo_status(cr);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw Error(cairo_status_to_string(status)).context(what);
    }
}

}  // namespace

bool is_unicode_space(std::uint32_t c) noexcept {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+2000 through U+200A is a contiguous White_Space range, so it is tested as a range
            // instead of case by case.
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

struct GFreeRelease {
    void operator()(gchar* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeRelease>;

// Full mapping: one character may become several ("ß" gives "SS").
std::string upper_case(const char* character) {
    const gchar* next = g_utf8_next_char(character);
    GCharPtr upper(g_utf8_strup(character, next - character));
    // When glib returns nothing, the character's own bytes are kept as they are.
    return upper ? std::string(upper.get()) : std::string(character, next);
}

struct GObjectRelease {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

struct FontRelease {
    void operator()(PangoFontDescription* font) const noexcept {
        pango_font_description_free(font);
    }
};

}  // namespace

AvatarPicture::AvatarPicture(SurfacePtr surface) : surface_(std::move(surface)) {}

std::uint32_t AvatarPicture::width() const noexcept {
    return std::uint32_t(cairo_image_surface_get_width(surface_.get()));
}

std::uint32_t AvatarPicture::height() const noexcept {
    return std::uint32_t(cairo_image_surface_get_height(surface_.get()));
}

std::vector<std::filesystem::path> avatar_candidates(std::string_view username,
                                                     const std::optional<std::string>& home,
                                                     const std::filesystem::path& icons_dir) {
    std::vector<std::filesystem::path> paths;
    if (home) {
        const std::filesystem::path dir(*home);
        // These four files are tried in this order, all before the icon directory's entry.
        for (const char* name : {".face", ".face.icon", ".face.png", ".config/face.png"}) {
            paths.push_back(dir / name);
        }
    }
    // A name that could climb out of the icon directory is not looked up there.
    if (username.empty() || username == "." || username == ".." ||
        username.find('/') != std::string_view::npos) {
        return paths;
    }
    // The icon directory's file named after the user comes last in the list.
    paths.emplace_back(icons_dir.string() + "/" + std::string(username));
    return paths;
}

AvatarCache::AvatarCache(std::uint32_t size, std::filesystem::path icons_dir, DecodeLimits limits)
    : size_(size), icons_dir_(std::move(icons_dir)), limits_(limits) {}

const AvatarPicture* AvatarCache::get(const std::string& username,
                                      const std::optional<std::string>& home) {
    auto it = entries_.find(username);
    // A missing picture is stored as nullopt too, so a user with no picture is never searched
    // again. Pointers into the map's nodes survive later insertions and rehashes.
    if (it == entries_.end()) it = entries_.emplace(username, load(username, home)).first;
    return it->second ? &*it->second : nullptr;
}

std::optional<AvatarPicture> AvatarCache::load(const std::string& username,
                                               const std::optional<std::string>& home) const {
    // A JPEG is decoded at the smallest scale whose centred square still covers size x size.
    const ReducedSize covering = [side = size_](std::uint32_t w, std::uint32_t h) {
        // The shorter side is scaled to the avatar size. For example, side 128 and a 640 x 480
        // picture give a scale of 0.2667 and a size of 171 x 128.
        const double scale = double(side) / double(std::min(w, h));
        return std::pair(std::uint32_t(std::ceil(w * scale)), std::uint32_t(std::ceil(h * scale)));
    };
    for (const auto& path : avatar_candidates(username, home, icons_dir_)) {
        // Anything a user can put there, including pictures that would exhaust memory or
        // time, ends in initials rather than in a greeter that cannot be used to log in.
        try {
            const DecodedPicture picture = load_picture_by_content(path, limits_, covering);
            // Returning here means later candidates are never opened.
            return AvatarPicture(square_avatar_surface(picture.rows(), size_));
        } catch (const Error& e) {
            // Only a size-limit failure is logged. Every other failure, decode error or not, falls
            // through silently to the next candidate.
            if (is_too_large(e)) {
                log::info(kTarget, "Avatar picture beyond the size limit, passed over",
                          {{"path", path.string()}, {"reason", e.chain().back()}});
            }
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

RgbColor avatar_hue_color(double hue) noexcept {
    const double k = hue * 6.0;
    const double x = 1.0 - std::fabs(std::fmod(k, 2.0) - 1.0);
    // k lies in [0, 6) for a hue in [0, 1). The clamps keep a negative hue in sector 0 and k at 6
    // or above in sector 5. For example, hue 0.5 gives k = 3, x = 1, sector 3, so {0, 1, 1},
    // darkened to {0, 0.6, 0.6}.
    const int sector = k >= 1.0 ? (k >= 5.0 ? 5 : int(k)) : 0;
    RgbColor c;
    switch (sector) {
        case 0:
            c = {1, x, 0};
            break;
        case 1:
            c = {x, 1, 0};
            break;
        case 2:
            c = {0, 1, x};
            break;
        case 3:
            c = {0, x, 1};
            break;
        case 4:
            c = {x, 0, 1};
            break;
        default:
            c = {1, 0, x};
            break;
    }
    constexpr double kDarken = 0.6;
    return {c.red * kDarken, c.green * kDarken, c.blue * kDarken};
}

std::vector<std::string_view> unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    const char* const end = text.data() + text.size();
    const char* word = nullptr;
    for (const char* p = text.data(); p < end;) {
        const char* next = g_utf8_find_next_char(p, end);
        if (next == nullptr) next = end;
        // For a malformed sequence glib returns a value outside Unicode, which is never white
        // space, so such bytes join the current word.
        const bool space = is_unicode_space(g_utf8_get_char_validated(p, next - p));
        if (space && word != nullptr) {
            words.emplace_back(word, static_cast<std::size_t>(p - word));
            word = nullptr;
        } else if (!space && word == nullptr) {
            word = p;
        }
        p = next;
    }
    // A word that runs to the end of the text has no space after it to close it.
    if (word != nullptr) words.emplace_back(word, static_cast<std::size_t>(end - word));
    return words;
}

std::string get_initials(std::string_view name) {
    // The walk below relies on a valid, NUL-terminated copy, so that g_utf8_next_char never steps
    // over a truncated sequence.
    GCharPtr valid(g_utf8_make_valid(name.data(), gssize(name.size())));
    const char* first_word = nullptr;
    const char* last_word = nullptr;
    bool in_word = false;
    for (const char* p = valid.get(); *p != '\0'; p = g_utf8_next_char(p)) {
        const bool space = is_unicode_space(g_utf8_get_char(p));
        if (!space && !in_word) {
            if (first_word == nullptr) first_word = p;
            // This is updated at every word start, so at the end it holds the last word. For
            // example, "Ada King Lovelace" gives "AL" and "ada" gives "A".
            last_word = p;
        }
        in_word = !space;
    }
    if (first_word == nullptr) return "?";
    std::string initials = upper_case(first_word);
    if (last_word != first_word) initials += upper_case(last_word);
    return initials;
}

void render_avatar_image(cairo_t* cr, const AvatarPicture& picture, double x, double y,
                         double size) {
    const double radius = size / 2.0;
    // The picture is square, so its width alone sets the scale. For example, a 128 px picture
    // drawn at size 64 scales by 0.5.
    const double scale = size / double(picture.width());
    // save/restore keeps the circular clip and the transform out of later drawing, and new_path
    // drops any leftover path so the clip is the arc alone.
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_arc(cr, x + radius, y + radius, radius, 0.0, 2.0 * M_PI);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, picture.surface(), 0.0, 0.0);
    cairo_paint(cr);
    cairo_restore(cr);
    // The status is sticky, so a failure inside the saved block still shows after the restore.
    check(cr, "Failed to draw avatar");
}

void render_avatar_fallback(cairo_t* cr, PangoContext* pango, std::string_view initials, double x,
                            double y, double size, double hue) {
    const double radius = size / 2.0;
    const double cx = x + radius;
    const double cy = y + radius;
    const RgbColor colour = avatar_hue_color(hue);
    cairo_new_path(cr);
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, 1.0);
    cairo_arc(cr, cx, cy, radius, 0.0, 2.0 * M_PI);
    cairo_fill(cr);
    check(cr, "Failed to draw avatar");

    std::unique_ptr<PangoLayout, GObjectRelease> layout(
        pango != nullptr ? pango_layout_new(pango) : pango_cairo_create_layout(cr));
    std::unique_ptr<PangoFontDescription, FontRelease> font(pango_font_description_new());
    pango_font_description_set_family(font.get(), "Sans");
    pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
    // The text is 40% of the circle's side, truncated to whole units. For example, size 64 gives
    // 25 * PANGO_SCALE.
    pango_font_description_set_size(font.get(), int(std::trunc(size * 0.4)) * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), initials.data(), int(initials.size()));
    int tw = 0;
    int th = 0;
    pango_layout_get_pixel_size(layout.get(), &tw, &th);
    cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 1.0);
    // Centres the text's pixel box on the circle. For example, a 30 x 20 box on centre (32, 32)
    // starts at (17, 22).
    cairo_move_to(cr, cx - tw / 2.0, cy - th / 2.0);
    pango_cairo_show_layout(cr, layout.get());
}

}  // namespace kelpdm::greeter
