// Arbitrary bytes as a user's picture file: both ways of choosing the decoder, then the
// avatar's crop and scale (or, for JPEG, the wallpaper's resampling of the decoder's rows) on
// whatever decodes. Every outcome must be a picture or an Error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "decode.hpp"
#include "filter.hpp"
#include "kelpdm/error.hpp"

namespace {

using kelpdm::greeter::ImageFormat;

// Small enough that a run explores instead of decoding huge pictures.
constexpr kelpdm::greeter::DecodeLimits kLimits{.max_pixels = 1u << 18, .max_file_bytes = 1u << 20};

// The wallpaper's way: the decoder's own rows straight into the resampler.
void check_rows(const kelpdm::greeter::DecodedPicture& picture) {
    const kelpdm::greeter::PixelRows rows = picture.rows();
    const kelpdm::greeter::RgbaImage covered =
        kelpdm::greeter::resize_lanczos3_window(rows, 24, 12, 4, 0, 16, 12);
    if (covered.width != 16 || covered.height != 12) __builtin_trap();
}

void check(const kelpdm::greeter::RgbaImage& image) {
    if (image.empty() || std::uint64_t(image.width) * image.height > kLimits.max_pixels ||
        image.pixels.size() != std::size_t(image.width) * image.height * 4) {
        __builtin_trap();
    }
    kelpdm::greeter::SurfacePtr surface = kelpdm::greeter::square_avatar_surface(image, 16);
    if (cairo_image_surface_get_width(surface.get()) != 16) __builtin_trap();
}

}  // namespace

// The first byte picks the way in: by content, or one named format as a file name would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    try {
        switch (data[0] % 5) {
            case 0:
                check(kelpdm::greeter::decode_image_bytes(bytes, kLimits));
                break;
            case 1:
                check(kelpdm::greeter::decode_image(bytes, ImageFormat::Png, kLimits));
                break;
            case 2:
                check_rows(kelpdm::greeter::decode_picture(bytes, ImageFormat::Jpeg, kLimits));
                break;
            case 3:
                check(kelpdm::greeter::decode_image(bytes, ImageFormat::Bmp, kLimits));
                break;
            default:
                check(kelpdm::greeter::decode_image(bytes, ImageFormat::Webp, kLimits));
                break;
        }
    } catch (const kelpdm::Error&) {
    }
    return 0;
}
