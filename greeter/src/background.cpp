#include "background.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"

namespace kelpdm::greeter {

namespace {

constexpr std::string_view kTarget = "kelpdm_greeter::background";

// ceil of a non-negative float as an unsigned integer, saturating (NaN gives 0).
std::uint32_t ceil_saturating(float v) {
    const float c = std::ceil(v);
    if (!(c > 0.0f)) return 0;
    if (c >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(c);
}

// The darkened value of every 8-bit colour value: the integer part of v * brightness, limited
// to 0..255, in 32-bit floats. A table, since the blurred picture holds 8-bit values only.
using DarkenTable = std::array<std::uint8_t, 256>;

DarkenTable darken_table(float brightness) {
    DarkenTable table{};
    for (std::uint32_t v = 0; v < table.size(); ++v) {
        const float x = float(v) * brightness;
        table[v] = x >= 255.0f ? 255 : x > 0.0f ? std::uint8_t(x) : 0;  // NaN gives 0 as well
    }
    return table;
}

// The decoded wallpaper, scaled with Lanczos3 to cover width x height and cut to it. A JPEG
// is decoded at the smallest DCT scale that still holds the covering size, and only the window
// that stays on the screen is resampled, straight from the decoder's rows; when the decoder
// already gave the covering size, the window is used as it is, without a resize.
class CoveredWallpaper {
  public:
    CoveredWallpaper(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height)
        : decoded_(decode(path, width, height)) {
        const PixelRows picture = decoded_.rows();
        const CoverCrop c =
            cover_crop(decoded_.source_width(), decoded_.source_height(), width, height);
        if (picture.width == c.scaled_width && picture.height == c.scaled_height) {
            rows_ = picture;
            rows_.data = picture.row(c.top) + std::size_t(c.left) * picture.channels;
            rows_.width = c.width;
            rows_.height = c.height;
            return;
        }
        resized_ = resize_lanczos3_window(picture, c.scaled_width, c.scaled_height, c.left, c.top,
                                          c.width, c.height);
        rows_ = resized_.rows();
    }

    const PixelRows& rows() const noexcept { return rows_; }

  private:
    static DecodedPicture decode(const std::filesystem::path& path, std::uint32_t width,
                                 std::uint32_t height) {
        const ReducedSize covering = [width, height](std::uint32_t w, std::uint32_t h) {
            const CoverCrop c = cover_crop(w, h, width, height);
            return std::pair(c.scaled_width, c.scaled_height);
        };
        try {
            return decode_file_by_extension(path, {}, covering);
        } catch (Error& e) {
            // The start-up's warning names only the outermost message: the decoder's reason
            // is told here.
            log::warn(kTarget, "Background image not usable",
                      {{"path", path.string()}, {"cause", e.message()}});
            throw std::move(e).context("Failed to open background image: " + path.string());
        }
    }

    DecodedPicture decoded_;
    RgbaImage resized_;
    PixelRows rows_;
};

std::uint32_t* surface_row(std::uint8_t* data, std::size_t stride, std::uint32_t y) {
    return reinterpret_cast<std::uint32_t*>(data + stride * y);
}

// The surface's memory, ready to be written (cairo has nothing pending on it); none for a
// surface of no pixels.
std::uint8_t* writable_data(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    return cairo_image_surface_get_data(surface);
}

constexpr const char* kSurfaceFailure = "Failed to create Cairo surface from background";

// The pixels of a background surface: written whole before they are shown (the solid colour
// or the wallpaper), so not zeroed first. They belong to the surface, which patterns painting
// it may keep alive.
struct SurfacePixels {
    std::vector<std::uint8_t, PixelAllocator<std::uint8_t, false>> bytes;
};

const cairo_user_data_key_t kPixelsKey{};

SurfacePtr surface_with_own_pixels(std::uint32_t width, std::uint32_t height) {
    const int stride = width <= std::uint32_t(INT32_MAX)
                           ? cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(width))
                           : -1;
    // A size cairo cannot take gets its own error from cairo.
    if (stride < 0 || height > std::uint32_t(INT32_MAX / std::max(stride, 1))) {
        return new_argb32_surface(width, height, kSurfaceFailure);
    }
    auto pixels = std::make_unique<SurfacePixels>();
    pixels->bytes.resize(std::size_t(stride) * height);
    SurfacePtr surface(cairo_image_surface_create_for_data(
        pixels->bytes.data(), CAIRO_FORMAT_ARGB32, int(width), int(height), stride));
    cairo_status_t status = cairo_surface_status(surface.get());
    if (status == CAIRO_STATUS_SUCCESS) {
        status =
            cairo_surface_set_user_data(surface.get(), &kPixelsKey, pixels.get(), [](void* owned) {
                std::unique_ptr<SurfacePixels>(static_cast<SurfacePixels*>(owned));
            });
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        throw Error(cairo_status_to_string(status)).context(kSurfaceFailure);
    }
    (void)pixels.release();  // now the surface's
    return surface;
}

}  // namespace

CoverCrop cover_crop(std::uint32_t picture_width, std::uint32_t picture_height,
                     std::uint32_t screen_width, std::uint32_t screen_height) noexcept {
    CoverCrop c;
    if (picture_width == 0 || picture_height == 0) return c;
    const float s = std::max(float(screen_width) / float(picture_width),
                             float(screen_height) / float(picture_height));
    c.scaled_width = ceil_saturating(float(picture_width) * s);
    c.scaled_height = ceil_saturating(float(picture_height) * s);
    c.left = c.scaled_width > screen_width ? (c.scaled_width - screen_width) / 2 : 0;
    c.top = c.scaled_height > screen_height ? (c.scaled_height - screen_height) / 2 : 0;
    c.width = std::min(c.scaled_width - c.left, screen_width);
    c.height = std::min(c.scaled_height - c.top, screen_height);
    return c;
}

RgbaImage load_blurred_background(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, float blur_radius, float brightness) {
    const CoveredWallpaper wallpaper(path, width, height);
    const PixelRows& covered = wallpaper.rows();
    const DarkenTable darken = darken_table(brightness);
    RgbaImage out(covered.width, covered.height);
    gaussian_blur(covered, blur_radius, [&](std::uint32_t y, const std::uint8_t* rgba) {
        std::uint8_t* p = out.pixel(0, y);
        for (std::uint32_t x = 0; x < out.width; ++x, p += 4, rgba += 4) {
            p[0] = darken[rgba[0]];
            p[1] = darken[rgba[1]];
            p[2] = darken[rgba[2]];
            p[3] = rgba[3];
        }
    });
    return out;
}

RgbaImage solid_background(std::uint32_t width, std::uint32_t height) {
    RgbaImage image(width, height);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        std::memcpy(image.pixels.data() + i, kSolidBackground, 4);
    }
    return image;
}

BackgroundSurface::BackgroundSurface(std::uint32_t width, std::uint32_t height)
    : surface_(surface_with_own_pixels(width, height)), width_(width), height_(height) {}

cairo_surface_t* BackgroundSurface::surface() const noexcept {
    if (!written_) const_cast<BackgroundSurface*>(this)->fill_solid();
    return surface_.get();
}

void BackgroundSurface::load(const std::filesystem::path& path, float blur_radius,
                             float brightness) {
    const CoveredWallpaper wallpaper(path, width_, height_);
    const PixelRows& covered = wallpaper.rows();
    const DarkenTable darken = darken_table(brightness);
    std::uint8_t* data = writable_data(surface_.get());
    if (data == nullptr) return;
    const auto stride = std::size_t(cairo_image_surface_get_stride(surface_.get()));
    if (covered.width < width_ || covered.height < height_) {
        std::memset(data, 0, stride * height_);
    }
    // Darkened, premultiplied and packed in one pass over each blurred row, straight into the
    // surface's memory: no picture of the blurred result is kept.
    gaussian_blur(covered, blur_radius, [&](std::uint32_t y, const std::uint8_t* rgba) {
        std::uint32_t* row = surface_row(data, stride, y);
        for (std::uint32_t x = 0; x < covered.width; ++x, rgba += 4) {
            row[x] =
                premultiplied_argb32(darken[rgba[0]], darken[rgba[1]], darken[rgba[2]], rgba[3]);
        }
    });
    cairo_surface_mark_dirty(surface_.get());
    written_ = true;
    solid_ = false;
}

void BackgroundSurface::fill_solid() noexcept {
    std::uint8_t* data = writable_data(surface_.get());
    if (data == nullptr) return;
    const auto stride = std::size_t(cairo_image_surface_get_stride(surface_.get()));
    const std::uint32_t word = premultiplied_argb32(kSolidBackground[0], kSolidBackground[1],
                                                    kSolidBackground[2], kSolidBackground[3]);
    for (std::uint32_t y = 0; y < height_; ++y) {
        std::fill_n(surface_row(data, stride, y), width_, word);
    }
    cairo_surface_mark_dirty(surface_.get());
    written_ = true;
    solid_ = true;
}

void BackgroundSurface::assign(const RgbaImage& image) noexcept {
    std::uint8_t* data = writable_data(surface_.get());
    if (data == nullptr) return;
    const auto stride = std::size_t(cairo_image_surface_get_stride(surface_.get()));
    const std::uint32_t width = std::min(width_, image.width);
    for (std::uint32_t y = 0; y < height_; ++y) {
        std::uint32_t* row = surface_row(data, stride, y);
        const std::uint32_t covered = y < image.height ? width : 0;
        if (covered > 0) premultiply_row(image.pixel(0, y), covered, row);
        std::fill(row + covered, row + width_, 0u);
    }
    cairo_surface_mark_dirty(surface_.get());
    written_ = true;
    solid_ = false;
}

void render_to_cairo(cairo_t* cr, const BackgroundSurface& background) {
    if (background.has_picture()) {
        cairo_set_source_surface(cr, background.surface(), 0.0, 0.0);
    } else {
        // The same pixels as the filled surface's: cairo's 16-bit colour of n / 255 narrows
        // back to n.
        cairo_set_source_rgba(cr, kSolidBackground[0] / 255.0, kSolidBackground[1] / 255.0,
                              kSolidBackground[2] / 255.0, kSolidBackground[3] / 255.0);
    }
    cairo_paint(cr);
    const cairo_status_t status = cairo_status(cr);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw Error(cairo_status_to_string(status)).context("Failed to paint background");
    }
}

}  // namespace kelpdm::greeter
