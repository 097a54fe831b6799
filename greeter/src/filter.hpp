// Filters over decoded pictures: cropping, Lanczos3 resampling, a separable Gaussian blur and
// the hand-over to cairo as a premultiplied ARGB32 surface. Float pixels, row-parallel.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>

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
