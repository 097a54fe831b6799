// Filters over decoded pictures: cropping, Lanczos3 resampling, a separable Gaussian blur and
// the hand-over to cairo as a premultiplied ARGB32 surface. Float pixels, row-parallel.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decode.hpp"

namespace kelpdm::greeter {

// The rectangle clipped to the picture; an empty picture when nothing is left.
RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height);

// Lanczos3 (a = 3, support widened by the reduction factor when shrinking), filtered in
// premultiplied space so that transparent pixels lend no colour; edges clamp.
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);
// The window (left, top, width, height), clipped, of the picture resized to scaled_width x
// scaled_height: the same pixels as resizing all of it and cropping, at the cost of the window.
RgbaImage resize_lanczos3_window(const RgbaImage& image, std::uint32_t scaled_width,
                                 std::uint32_t scaled_height, std::uint32_t left, std::uint32_t top,
                                 std::uint32_t width, std::uint32_t height);
// The same straight from a decoder's rows (RGB or RGBA), without an RGBA copy first.
RgbaImage resize_lanczos3_window(const PixelRows& picture, std::uint32_t scaled_width,
                                 std::uint32_t scaled_height, std::uint32_t left, std::uint32_t top,
                                 std::uint32_t width, std::uint32_t height);

// A Gaussian of standard deviation `sigma` (1 when sigma <= 0), sampled over
// ceil(2 sigma) pixels on each side and normalised, columns first, then rows; edges clamp;
// premultiplied like the resampler.
RgbaImage gaussian_blur(const RgbaImage& image, float sigma);

// Where the outputs of a resample fall on its input along one axis: output o, the sample
// spanning [o, o + 1), is centred on input position offset + (o + 0.5) * scale, input sample k
// spanning [k, k + 1).
struct AxisMap {
    double offset = 0;
    double scale = 1;
    std::uint32_t count = 0;
};

// Lanczos3 as resize_lanczos3 does, onto the outputs the two maps place (edges clamp).
RgbaImage resample_lanczos3(const PixelRows& picture, const AxisMap& x, const AxisMap& y);

// A blurred picture kept on a grid `factor` times coarser than the screen that shows it:
// sample (i, j) stands for the screen's square of factor x factor pixels from (i * factor,
// j * factor). Blurred by nature, it is brought to the screen's size only where a frame
// paints it (upscale_grid), so the full-size picture is never held.
struct BlurGrid {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t factor = 1;
    // Every sample's alpha is 255: painting it over anything replaces what was there.
    bool opaque = true;
    // Four per sample (red, green, blue premultiplied, then alpha) in 1/64 of a level, rows
    // packed, from kMargin samples before the grid's first to kMargin after its last (the
    // interpolation of the outermost screen pixels reaches them).
    static constexpr std::uint32_t kMargin = 2;
    std::vector<std::int16_t> samples;

    bool empty() const noexcept { return width == 0 || height == 0; }
};

// The picture (one sample per grid square) blurred on the grid with the Gaussian of
// gaussian_blur, `sigma` counted in grid samples.
BlurGrid blur_to_grid(const PixelRows& picture, float sigma, std::uint32_t factor);

enum class GridPixels {
    StraightRgba,         // 4 bytes a pixel: red, green, blue, alpha
    PremultipliedArgb32,  // one native-endian word a pixel, as cairo's image surfaces hold them
};

// The screen pixels (x0 .. x0 + width - 1, y0 .. y0 + height - 1) of the grid, brought to the
// screen's size by cubic (Catmull-Rom) interpolation in premultiplied space, each turned back
// into straight 8-bit colour as the blur's own rows are, every colour value v then darkened
// to the integer part of v * brightness, limited to 0..255, in 32-bit floats; written row by
// row from `out`, `stride` bytes apart.
// A pixel comes out the same whatever rectangle it is painted in.
void upscale_grid(const BlurGrid& grid, std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                  std::uint32_t height, float brightness, GridPixels kind, std::uint8_t* out,
                  std::size_t stride);

// Takes row y of a filtered picture, width pixels of straight RGBA, as soon as it is made. Called
// from several threads at once, each row exactly once, in no fixed order; the row's memory is
// reused after the call.
using RowSink = std::function<void(std::uint32_t y, const std::uint8_t* rgba)>;
// The same blur, handing its rows to `sink` instead of keeping a picture of them; the picture
// may be any rows (RGB or RGBA), such as a window of a decoder's.
void gaussian_blur(const RgbaImage& image, float sigma, const RowSink& sink);
void gaussian_blur(const PixelRows& image, float sigma, const RowSink& sink);

// Straight RGBA to one native-endian ARGB32 word, each colour multiplied by alpha (rounded), as
// cairo's image surfaces hold pixels.
inline std::uint32_t premultiplied_argb32(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                          std::uint32_t a) noexcept {
    const auto premultiply = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (premultiply(r) << 16) | (premultiply(g) << 8) | premultiply(b);
}

inline void premultiply_row(const std::uint8_t* rgba, std::uint32_t width,
                            std::uint32_t* argb) noexcept {
    for (std::uint32_t x = 0; x < width; ++x, rgba += 4) {
        argb[x] = premultiplied_argb32(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
}

struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

// A new ARGB32 image surface of that size (its pixels transparent). Throws kelpdm::Error with
// `failure` as the message above cairo's when cairo cannot make it.
SurfacePtr new_argb32_surface(std::uint32_t width, std::uint32_t height,
                              const char* failure = "Failed to create Cairo surface");

// A new ARGB32 image surface holding the picture premultiplied, ready to paint. Throws
// kelpdm::Error when cairo cannot make it.
SurfacePtr to_cairo_surface(const RgbaImage& image);

// The avatar's way in one go: the centred square of the picture, scaled to side x side with
// Lanczos3 and written straight into a premultiplied surface, without a round trip through
// straight alpha.
SurfacePtr square_avatar_surface(const RgbaImage& image, std::uint32_t side);
// The same straight from a decoder's rows (RGB or RGBA).
SurfacePtr square_avatar_surface(const PixelRows& image, std::uint32_t side);

}  // namespace kelpdm::greeter
