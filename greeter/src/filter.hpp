// Filters over decoded pictures: cropping, Lanczos3 resampling, a separable Gaussian blur and
// the hand-over to cairo as a premultiplied ARGB32 surface. Float pixels, row-parallel.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>

#include "decode.hpp"

namespace kelpdm::greeter {

// The rectangle clipped to the picture; an empty picture when nothing is left.
RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height);

// Lanczos3 (a = 3, support widened by the reduction factor when shrinking), filtered in
// premultiplied space so that transparent pixels lend no colour; edges clamp.
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// A Gaussian of standard deviation `sigma` (1 when sigma <= 0), sampled over
// ceil(2 sigma) pixels on each side and normalised, columns first, then rows; edges clamp;
// premultiplied like the resampler.
RgbaImage gaussian_blur(const RgbaImage& image, float sigma);

struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

// A new ARGB32 image surface holding the picture premultiplied, ready to paint. Throws
// kelpdm::Error when cairo cannot make it.
SurfacePtr to_cairo_surface(const RgbaImage& image);

// The avatar's way in one go: the centred square of the picture, scaled to side x side with
// Lanczos3 and written straight into a premultiplied surface, without a round trip through
// straight alpha.
SurfacePtr square_avatar_surface(const RgbaImage& image, std::uint32_t side);

}  // namespace kelpdm::greeter
