// Pictures for the greeter's look: decoding by gdk-pixbuf, cropping, Lanczos3 resampling,
// a separable Gaussian blur and the hand-over to cairo as a premultiplied ARGB32 surface.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelpdm::greeter {

// 8-bit RGBA with straight alpha, rows packed (stride 4 * width).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    RgbaImage() = default;
    RgbaImage(std::uint32_t w, std::uint32_t h);

    bool empty() const noexcept { return width == 0 || height == 0; }
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) noexcept {
        return pixels.data() + (std::size_t(y) * width + x) * 4;
    }
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const noexcept {
        return pixels.data() + (std::size_t(y) * width + x) * 4;
    }
};

// What a picture may cost before it is decoded: users control their own ~/.face, and the
// greeter must not be made to allocate gigabytes or to block on it.
struct DecodeLimits {
    std::uint64_t max_pixels = 64ull * 1024 * 1024;
    std::uint64_t max_file_bytes = 256ull * 1024 * 1024;
};

// The formats we hand to a decoder; anything else is refused before any decoder sees it.
enum class ImageFormat { Png, Jpeg, Bmp, Webp };

// Recognised from the first bytes, whatever the file is called.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> head) noexcept;
// From the file name's extension (any case): .png, .jpg/.jpeg, .bmp, .webp.
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path);

// A path with a NUL byte in it names no file (the system would stop reading it there); such
// a candidate is passed over.
bool has_inner_nul(const std::filesystem::path& path) noexcept;

// Decoding. Each throws kelpdm::Error on a missing, non-regular, oversized, unknown or damaged
// file; the format is chosen as named.
RgbaImage decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                       const DecodeLimits& limits = {});
// Format from the content (avatars).
RgbaImage decode_image_bytes(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
RgbaImage load_image_by_content(const std::filesystem::path& path, const DecodeLimits& limits = {});
// Format from the name (wallpapers).
RgbaImage load_image_by_extension(const std::filesystem::path& path,
                                  const DecodeLimits& limits = {});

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
