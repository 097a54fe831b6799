// Pictures from files: the formats the greeter accepts, recognised by content or by name, and
// decoded by gdk-pixbuf behind guards on what a hostile file may make the decoder spend. The
// first step of the picture pipeline: decode, then filter (filter.hpp), then the background.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pixel_memory.hpp"

using GdkPixbuf = struct _GdkPixbuf;

namespace kelpdm {
class Error;
}

namespace kelpdm::greeter {

// Rows of 8-bit pixels somewhere in memory, `stride` bytes apart: RGBA with straight alpha, or
// RGB (opaque) when `channels` is 3.
struct PixelRows {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 4;

    bool empty() const noexcept { return width == 0 || height == 0; }
    const std::uint8_t* row(std::uint32_t y) const noexcept { return data + stride * y; }
};

// 8-bit RGBA with straight alpha, rows packed (stride 4 * width). A new image is transparent
// black.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Zeroed by the constructor only where the memory does not come zeroed already.
    std::vector<std::uint8_t, PixelAllocator<std::uint8_t, false>> pixels;

    RgbaImage() = default;
    RgbaImage(std::uint32_t w, std::uint32_t h);

    bool empty() const noexcept { return width == 0 || height == 0; }
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) noexcept {
        return pixels.data() + (std::size_t(y) * width + x) * 4;
    }
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const noexcept {
        return pixels.data() + (std::size_t(y) * width + x) * 4;
    }
    PixelRows rows() const noexcept {
        return {pixels.data(), std::size_t(width) * 4, width, height};
    }
};

// What a picture may cost before it is decoded: users control their own ~/.face, and the
// greeter must not be made to allocate gigabytes or to block on it.
struct DecodeLimits {
    // Of the picture as decoded (a JPEG may be decoded at a reduced scale, see ReducedSize).
    std::uint64_t max_pixels = 64ull * 1024 * 1024;
    std::uint64_t max_file_bytes = 256ull * 1024 * 1024;
    // Of the picture as the file declares it, when it is decoded at a reduced scale: the
    // decoder still reads every block of it. (A progressive JPEG holds all of its blocks in
    // memory before it gives a row, so for one the limit above counts its full size.)
    std::uint64_t max_source_pixels = 256ull * 1024 * 1024;
};

// Given a picture's size in the file, the size the caller will reduce it to. A decoder that can
// give fewer pixels at once (JPEG: its DCT scaling by 1/2, 1/4 or 1/8, the cheapest way to a
// smaller picture) gives the fewest that still hold that size in both directions.
using ReducedSize =
    std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>;

// The formats we hand to a decoder; anything else is refused before any decoder sees it.
enum class ImageFormat { Png, Jpeg, Bmp, Webp };

// Recognised from the first bytes, whatever the file is called.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> head) noexcept;
// From the file name's extension (any case): .png, .jpg/.jpeg, .bmp, .webp.
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path);

// A path with a NUL byte in it names no file (the system would stop reading it there); such
// a candidate is passed over.
bool has_inner_nul(const std::filesystem::path& path) noexcept;

// A picture as the decoder left it, RGB or RGBA, kept without a copy (a wallpaper's decoded
// pixels are the largest buffer of the greeter's start).
class DecodedPicture {
  public:
    PixelRows rows() const noexcept;
    RgbaImage to_rgba() const;
    // The size the file declares; rows() may hold fewer pixels (ReducedSize).
    std::uint32_t source_width() const noexcept { return source_width_; }
    std::uint32_t source_height() const noexcept { return source_height_; }

  private:
    struct Release {
        void operator()(GdkPixbuf* pixbuf) const noexcept;
    };
    friend DecodedPicture decode_picture(std::span<const std::uint8_t> bytes, ImageFormat format,
                                         const DecodeLimits& limits, const ReducedSize& reduced);
    DecodedPicture(GdkPixbuf* pixbuf, std::uint32_t source_width, std::uint32_t source_height)
        : pixbuf_(pixbuf), source_width_(source_width), source_height_(source_height) {}

    std::unique_ptr<GdkPixbuf, Release> pixbuf_;
    std::uint32_t source_width_;
    std::uint32_t source_height_;
};

// Decoding. Each throws kelpdm::Error on a missing, non-regular, oversized, unknown or damaged
// file; the format is chosen as named.
DecodedPicture decode_picture(std::span<const std::uint8_t> bytes, ImageFormat format,
                              const DecodeLimits& limits = {}, const ReducedSize& reduced = {});
RgbaImage decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                       const DecodeLimits& limits = {});
// Format from the content (avatars).
RgbaImage decode_image_bytes(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
DecodedPicture load_picture_by_content(const std::filesystem::path& path,
                                       const DecodeLimits& limits = {},
                                       const ReducedSize& reduced = {});
RgbaImage load_image_by_content(const std::filesystem::path& path, const DecodeLimits& limits = {});
// Format from the name (wallpapers).
RgbaImage load_image_by_extension(const std::filesystem::path& path,
                                  const DecodeLimits& limits = {});
// The same, its error being the decoder's own, for a caller that names the file itself.
DecodedPicture decode_file_by_extension(const std::filesystem::path& path,
                                        const DecodeLimits& limits = {},
                                        const ReducedSize& reduced = {});

// Whether the error is a picture refused for its size (beyond the limits), not a damaged one.
bool is_too_large(const Error& error) noexcept;

}  // namespace kelpdm::greeter
