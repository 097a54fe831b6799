// The wallpaper behind the widgets: scaled to cover the screen, cut to it, blurred and darkened
// once at start-up, and kept as a ready premultiplied cairo surface that each frame only paints.
// The last step of the picture pipeline: decode (decode.hpp), filter (filter.hpp), background.
#pragma once

#include <cairo.h>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "decode.hpp"
#include "filter.hpp"
#include "kelpdm/error.hpp"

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

// The screen pixels per sample of the grid that a blur of `sigma` screen pixels works on: a
// Gaussian that wide leaves nothing finer than a few dozen pixels, so the grid is about
// sigma / 6 times coarser (at most 8 times); below a sigma of 12 the screen's own pixels (1).
std::uint32_t grid_factor(float sigma) noexcept;

// The wallpaper at `path` (decoder chosen by the file name's extension) scaled with Lanczos3 to
// cover width x height, cut to it, blurred with a Gaussian of sigma `blur_radius` (1 when <= 0)
// and darkened by `brightness`: straight RGBA. With a grid factor above 1 the picture is
// decoded, resampled and blurred on that grid (sigma / factor) and brought back to the screen's
// size by cubic interpolation, within 2 levels of the full-size pipeline on photographs.
// Throws kelpdm::Error "Failed to open background image: " + path, caused by the decoder's
// error.
RgbaImage load_blurred_background(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, float blur_radius, float brightness);

// width x height pixels of kSolidBackground.
RgbaImage solid_background(std::uint32_t width, std::uint32_t height);

// The background as the frames paint it, made once: the solid colour, the blurred wallpaper on
// its grid (brought to the screen's size only where a frame paints it, so no full-size copy is
// held), or, for small blurs and assigned pictures, one premultiplied ARGB32 image surface of
// the screen's size. The start-up fills it with the wallpaper or leaves it solid:
//
//     BackgroundSurface background(width, height);
//     try { background.load(path, blur_radius, brightness); }
//     catch (const kelpdm::Error& e) { /* warn */ }
class BackgroundSurface {
  public:
    // Throws kelpdm::Error "Failed to create Cairo surface from background" when cairo cannot
    // take a surface of that size. It starts as the solid colour.
    BackgroundSurface(std::uint32_t width, std::uint32_t height);

    // The wallpaper as load_blurred_background makes it, kept on its grid, or premultiplied in
    // a surface of the screen's size when the grid is the screen's own. Throws the same error
    // as that function and leaves the background as it was.
    void load(const std::filesystem::path& path, float blur_radius, float brightness);
    void fill_solid();
    // The premultiplied form of `image` (straight RGBA); pixels outside it become transparent.
    void assign(const RgbaImage& image);

    // Every pixel at the screen's size, in a surface made on the first call (the solid colour,
    // or the grid brought to full size): what the frames paint.
    cairo_surface_t* surface() const;
    // Whether a wallpaper (or another picture) has been written; until then the background is
    // the solid colour, which frames paint as a fill without any surface.
    bool has_picture() const noexcept { return !solid_; }
    // The wallpaper's grid, when it is kept on one.
    const BlurGrid* grid() const noexcept { return grid_.empty() ? nullptr : &grid_; }
    // What the grid's colours are darkened by.
    float brightness() const noexcept { return brightness_; }
    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }

  private:
    SurfacePtr surface_;
    BlurGrid grid_;
    float brightness_ = 1.0f;
    std::uint32_t width_;
    std::uint32_t height_;
    bool solid_ = true;
};

// The wallpaper prepared on a thread of its own (decode, blur, darkening need no X connection),
// beside the rest of the start-up; the thread that draws takes the result once.
class BackgroundLoad {
  public:
    // Starts loading `path` into `background` (BackgroundSurface::load) at once.
    BackgroundLoad(BackgroundSurface background, std::filesystem::path path, float blur_radius,
                   float brightness);
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;
    // Waits for the thread when the result was not taken.
    ~BackgroundLoad();

    struct Result {
        BackgroundSurface background;  // the solid colour when the wallpaper failed
        std::optional<Error> error;    // why the wallpaper could not be loaded
    };
    // Waits for the thread and hands over its result; anything thrown on it other than the
    // load's kelpdm::Error is thrown here. Once only.
    Result take();

  private:
    std::optional<BackgroundSurface> background_;
    std::optional<Error> error_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Paints the background at (0, 0) with the over operator across the context's current clip, so
// a caller that clips to a damaged rectangle repaints just that. Throws kelpdm::Error "Failed to
// paint background" when cairo fails.
void render_to_cairo(cairo_t* cr, const BackgroundSurface& background);

}  // namespace kelpdm::greeter
