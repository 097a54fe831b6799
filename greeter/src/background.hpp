// The wallpaper behind the widgets: scaled to cover the screen, cut to it, blurred and darkened
// once at start-up, and kept as a ready premultiplied cairo surface that each frame only paints.
// The last step of the picture pipeline: decode (decode.hpp), filter (filter.hpp), background.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>

#include "decode.hpp"
#include "filter.hpp"

namespace kelpdm::greeter {

// How a w x h picture covers a screen: scaled by s = max(W / w, H / h) (32-bit float) to
// scaled_width x scaled_height (ceil, saturating), then cut to the centred window (left, top,
// width, height) of at most the screen's size.
struct CoverCrop {
    std::uint32_t scaled_width = 0;
    std::uint32_t scaled_height = 0;
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const CoverCrop&) const = default;
};

CoverCrop cover_crop(std::uint32_t picture_width, std::uint32_t picture_height,
                     std::uint32_t screen_width, std::uint32_t screen_height) noexcept;

// The colour of the screen when the wallpaper cannot be loaded: (30, 30, 40), opaque.
inline constexpr std::uint8_t kSolidBackground[4] = {30, 30, 40, 255};

// The wallpaper at `path` (decoder chosen by the file name's extension) scaled with Lanczos3 to
// cover width x height, cut to it, blurred with a Gaussian of sigma `blur_radius` (1 when <= 0)
// and darkened by `brightness`: straight RGBA. Throws kelpdm::Error "Failed to open background
// image: " + path, caused by the decoder's error.
RgbaImage load_blurred_background(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, float blur_radius, float brightness);

// width x height pixels of kSolidBackground.
RgbaImage solid_background(std::uint32_t width, std::uint32_t height);

// The background as the frames paint it: one ARGB32 image surface of the screen's size,
// premultiplied, made once. The event loop makes it, then fills it with the wallpaper or, when
// that fails, with the solid colour:
//
//     BackgroundSurface background(width, height);
//     try { background.load(path, blur_radius, brightness); }
//     catch (const kelpdm::Error& e) { /* warn */ background.fill_solid(); }
class BackgroundSurface {
  public:
    // Throws kelpdm::Error "Failed to create Cairo surface from background" when cairo cannot
    // make the surface. Its pixels start as the solid colour.
    BackgroundSurface(std::uint32_t width, std::uint32_t height);

    // The pixels of load_blurred_background(path, width(), height(), blur_radius, brightness),
    // premultiplied, written straight into the surface. Throws the same error as that function
    // and leaves the surface as it was.
    void load(const std::filesystem::path& path, float blur_radius, float brightness);
    void fill_solid() noexcept;
    // The premultiplied form of `image` (straight RGBA); pixels outside it become transparent.
    void assign(const RgbaImage& image) noexcept;

    // Its pixels are first written here when neither load() nor fill_solid() has written them
    // (the start-up writes the screen's 8 MB once, not once for the solid colour and again).
    cairo_surface_t* surface() const noexcept;
    // Whether a wallpaper (or another picture) has been written; until then the background is
    // the solid colour, which frames paint as a fill without touching the surface's 8 MB.
    bool has_picture() const noexcept { return !solid_; }
    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }

  private:
    SurfacePtr surface_;
    std::uint32_t width_;
    std::uint32_t height_;
    mutable bool written_ = false;
    bool solid_ = true;
};

// Paints the background at (0, 0) with the over operator across the context's current clip, so
// a caller that clips to a damaged rectangle repaints just that. Throws kelpdm::Error "Failed to
// paint background" when cairo fails.
void render_to_cairo(cairo_t* cr, const BackgroundSurface& background);

}  // namespace kelpdm::greeter
