// Users' pictures on the login screen: found and decoded once per run, kept as ready
// premultiplied surfaces, drawn in a circle; initials on a coloured circle otherwise.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decode.hpp"
#include "filter.hpp"

using PangoContext = struct _PangoContext;

namespace kelpdm::greeter {

inline constexpr const char* kAccountsServiceIcons = "/var/lib/AccountsService/icons";

// One user's picture: a size x size ARGB32 surface, premultiplied, made once.
class AvatarPicture {
  public:
    explicit AvatarPicture(SurfacePtr surface);

    cairo_surface_t* surface() const noexcept { return surface_.get(); }
    std::uint32_t width() const noexcept;
    std::uint32_t height() const noexcept;

  private:
    SurfacePtr surface_;
};

// The files that may hold a user's picture, in the order they are tried.
std::vector<std::filesystem::path> avatar_candidates(
    std::string_view username, const std::optional<std::string>& home,
    const std::filesystem::path& icons_dir = kAccountsServiceIcons);

// What one user's picture may cost the greeter's start (any user can put any file there):
// a file of at most 2 MiB, a picture of at most 1024 x 1024 pixels as decoded, and for a JPEG,
// which is decoded at the smallest DCT scale that still covers the avatar (down to 1/8), at
// most 4096 x 4096 in the file. About 50 ms and 16 MiB at the most; a picture beyond these is
// passed over like one that cannot be decoded, with a log line.
inline constexpr DecodeLimits kAvatarLimits{
    .max_pixels = 1024 * 1024, .max_file_bytes = 2 * 1024 * 1024, .max_source_pixels = 4096 * 4096};

class AvatarCache {
  public:
    explicit AvatarCache(std::uint32_t size = 128,
                         std::filesystem::path icons_dir = kAccountsServiceIcons,
                         DecodeLimits limits = kAvatarLimits);

    // The user's picture, or nullptr for initials. The first call for a name searches and
    // decodes; later calls for that name touch no file. The pointer stays valid as long as
    // the cache.
    const AvatarPicture* get(const std::string& username, const std::optional<std::string>& home);

    std::uint32_t size() const noexcept { return size_; }
    // How many names have been looked up so far (each once).
    std::size_t looked_up() const noexcept { return entries_.size(); }

  private:
    std::optional<AvatarPicture> load(const std::string& username,
                                      const std::optional<std::string>& home) const;

    std::uint32_t size_;
    std::filesystem::path icons_dir_;
    DecodeLimits limits_;
    std::unordered_map<std::string, std::optional<AvatarPicture>> entries_;
};

struct RgbColor {
    double red = 0;
    double green = 0;
    double blue = 0;
};

// The darkened, fully saturated colour of a hue in [0, 1) behind a user's initials.
RgbColor avatar_hue_color(double hue) noexcept;

// The White_Space property of Unicode, wider than the C library's isspace and than glib's
// (it holds U+000B and U+0085): words of a name are split on it, for the initials and for the
// user's label alike.
bool is_unicode_space(std::uint32_t c) noexcept;

// The runs of characters between that white space, in order; a byte that is no character
// belongs to a word, never separates two.
std::vector<std::string_view> unicode_words(std::string_view text);

// "?" for a name without words, else the upper-cased first character of the first word and,
// with two or more words, of the last word.
std::string get_initials(std::string_view name);

// The picture clipped to the circle inscribed in the square (x, y, size). Throws
// kelpdm::Error when cairo fails.
void render_avatar_image(cairo_t* cr, const AvatarPicture& picture, double x, double y,
                         double size);

// The hue-coloured circle with the initials in white bold Sans centred on it. `pango` may be
// nullptr: the layout is then made for `cr`. Throws kelpdm::Error when cairo fails.
void render_avatar_fallback(cairo_t* cr, PangoContext* pango, std::string_view initials, double x,
                            double y, double size, double hue);

}  // namespace kelpdm::greeter
