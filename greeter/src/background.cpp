#include "background.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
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

// The wallpaper decoded for a picture of `need(w, h)` pixels, its reason logged when it cannot
// be (the start-up's warning names only the outermost message).
DecodedPicture decode_wallpaper(const std::filesystem::path& path, const ReducedSize& need) {
    try {
        return decode_file_by_extension(path, {}, need);
    } catch (Error& e) {
        log::warn(kTarget, "Background image not usable",
                  {{"path", path.string()}, {"cause", e.message()}});
        throw std::move(e).context("Failed to open background image: " + path.string());
    }
}

// The decoded wallpaper, scaled with Lanczos3 to cover width x height and cut to it. A JPEG
// is decoded at the smallest DCT scale that still holds the covering size, and only the window
// that stays on the screen is resampled, straight from the decoder's rows; when the decoder
// already gave the covering size, the window is used as it is, without a resize.
class CoveredWallpaper {
  public:
    CoveredWallpaper(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height)
        : decoded_(decode_wallpaper(path, [width, height](std::uint32_t w, std::uint32_t h) {
              const CoverCrop c = cover_crop(w, h, width, height);
              return std::pair(c.scaled_width, c.scaled_height);
          })) {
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
    DecodedPicture decoded_;
    RgbaImage resized_;
    PixelRows rows_;
};

std::uint32_t ceil_div(std::uint32_t n, std::uint32_t d) {
    return std::uint32_t((std::uint64_t(n) + d - 1) / d);
}

// The wallpaper blurred on the grid of `factor`: the picture is decoded for the covering size
// on that grid only (a JPEG at its DCT scale), resampled with Lanczos3 straight onto the grid
// squares of the screen's covering window, and blurred there with sigma / factor.
BlurGrid wallpaper_grid(const std::filesystem::path& path, std::uint32_t width,
                        std::uint32_t height, float sigma, std::uint32_t factor) {
    const DecodedPicture decoded =
        decode_wallpaper(path, [width, height, factor](std::uint32_t w, std::uint32_t h) {
            const CoverCrop c = cover_crop(w, h, width, height);
            return std::pair(ceil_div(c.scaled_width, factor), ceil_div(c.scaled_height, factor));
        });
    const PixelRows picture = decoded.rows();
    const CoverCrop c = cover_crop(decoded.source_width(), decoded.source_height(), width, height);
    // Screen pixel x is covered-picture pixel x + left, which the decoded picture holds at
    // (x + left) * picture.width / scaled_width.
    const auto axis = [factor](std::uint32_t decoded_size, std::uint32_t scaled, std::uint32_t cut,
                               std::uint32_t screen) {
        const double per_pixel = double(decoded_size) / double(std::max(scaled, 1u));
        return AxisMap{cut * per_pixel, factor * per_pixel, ceil_div(screen, factor)};
    };
    const AxisMap x = axis(picture.width, c.scaled_width, c.left, width);
    const AxisMap y = axis(picture.height, c.scaled_height, c.top, height);
    // The resampling onto the grid and the interpolation back each blur a little themselves
    // (about f^2 square pixels of variance together): the grid's Gaussian leaves that out.
    const float spread = 2.0f * float(factor * factor);
    const float grid_sigma = std::sqrt(std::max(sigma * sigma - spread, 1.0f)) / float(factor);
    const auto on_whole_samples = [](const AxisMap& m, std::uint32_t size) {
        return m.scale == 1.0 && m.offset == std::floor(m.offset) && m.offset + m.count <= size;
    };
    if (on_whole_samples(x, picture.width) && on_whole_samples(y, picture.height)) {
        // The decoder gave the grid's own samples: blurred where they are.
        PixelRows window = picture;
        window.data =
            picture.row(std::uint32_t(y.offset)) + std::size_t(x.offset) * picture.channels;
        window.width = x.count;
        window.height = y.count;
        return blur_to_grid(window, grid_sigma, factor);
    }
    const RgbaImage samples = resample_lanczos3(picture, x, y);
    return blur_to_grid(samples.rows(), grid_sigma, factor);
}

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

std::uint32_t grid_factor(float sigma) noexcept {
    if (!(sigma > 0.0f)) return 1;
    return std::uint32_t(std::clamp(std::floor(sigma / 6.0f), 1.0f, 8.0f));
}

namespace {

float effective_sigma(float blur_radius) {
    return blur_radius > 0.0f ? blur_radius : 1.0f;
}

}  // namespace

RgbaImage load_blurred_background(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, float blur_radius, float brightness) {
    const float sigma = effective_sigma(blur_radius);
    const std::uint32_t factor = grid_factor(sigma);
    if (factor > 1) {
        const BlurGrid grid = wallpaper_grid(path, width, height, sigma, factor);
        RgbaImage out(width, height);
        upscale_grid(grid, 0, 0, width, height, brightness, GridPixels::StraightRgba,
                     out.pixels.data(), std::size_t(width) * 4);
        return out;
    }
    const DarkenTable darken = darken_table(brightness);
    const CoveredWallpaper wallpaper(path, width, height);
    const PixelRows& covered = wallpaper.rows();
    RgbaImage out(covered.width, covered.height);
    gaussian_blur(covered, sigma, [&](std::uint32_t y, const std::uint8_t* rgba) {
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
    : width_(width), height_(height) {
    // A size cairo cannot take is refused now, with cairo's own reason; the pixels themselves
    // are made only if a frame needs them at full size.
    if (width > 32767 || height > 32767) new_argb32_surface(width, height, kSurfaceFailure);
}

cairo_surface_t* BackgroundSurface::surface() const {
    auto* self = const_cast<BackgroundSurface*>(this);
    if (!surface_) {
        self->surface_ = surface_with_own_pixels(width_, height_);
        if (!grid_.empty()) {
            std::uint8_t* data = writable_data(surface_.get());
            if (data != nullptr) {
                upscale_grid(grid_, 0, 0, width_, height_, brightness_,
                             GridPixels::PremultipliedArgb32, data,
                             std::size_t(cairo_image_surface_get_stride(surface_.get())));
                cairo_surface_mark_dirty(surface_.get());
            }
        } else {
            self->fill_solid();
        }
    }
    return surface_.get();
}

void BackgroundSurface::load(const std::filesystem::path& path, float blur_radius,
                             float brightness) {
    const float sigma = effective_sigma(blur_radius);
    const std::uint32_t factor = grid_factor(sigma);
    if (factor > 1) {
        BlurGrid grid = wallpaper_grid(path, width_, height_, sigma, factor);
        grid_ = std::move(grid);
        brightness_ = brightness;
        surface_.reset();
        solid_ = false;
        return;
    }
    const DarkenTable darken = darken_table(brightness);
    const CoveredWallpaper wallpaper(path, width_, height_);
    const PixelRows& covered = wallpaper.rows();
    SurfacePtr surface = surface_with_own_pixels(width_, height_);
    std::uint8_t* data = writable_data(surface.get());
    if (data == nullptr) return;
    const auto stride = std::size_t(cairo_image_surface_get_stride(surface.get()));
    if (covered.width < width_ || covered.height < height_) {
        std::memset(data, 0, stride * height_);
    }
    // Darkened, premultiplied and packed in one pass over each blurred row, straight into the
    // surface's memory: no picture of the blurred result is kept.
    gaussian_blur(covered, sigma, [&](std::uint32_t y, const std::uint8_t* rgba) {
        std::uint32_t* row = surface_row(data, stride, y);
        for (std::uint32_t x = 0; x < covered.width; ++x, rgba += 4) {
            row[x] =
                premultiplied_argb32(darken[rgba[0]], darken[rgba[1]], darken[rgba[2]], rgba[3]);
        }
    });
    cairo_surface_mark_dirty(surface.get());
    surface_ = std::move(surface);
    grid_ = {};
    solid_ = false;
}

void BackgroundSurface::fill_solid() {
    grid_ = {};
    solid_ = true;
    if (!surface_) return;  // made, filled, when a frame asks for the pixels
    std::uint8_t* data = writable_data(surface_.get());
    if (data == nullptr) return;
    const auto stride = std::size_t(cairo_image_surface_get_stride(surface_.get()));
    const std::uint32_t word = premultiplied_argb32(kSolidBackground[0], kSolidBackground[1],
                                                    kSolidBackground[2], kSolidBackground[3]);
    for (std::uint32_t y = 0; y < height_; ++y) {
        std::fill_n(surface_row(data, stride, y), width_, word);
    }
    cairo_surface_mark_dirty(surface_.get());
}

void BackgroundSurface::assign(const RgbaImage& image) {
    if (!surface_) surface_ = surface_with_own_pixels(width_, height_);
    std::uint8_t* data = writable_data(surface_.get());
    grid_ = {};
    solid_ = false;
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
}

BackgroundLoad::BackgroundLoad(BackgroundSurface background, std::filesystem::path path,
                               float blur_radius, float brightness)
    : background_(std::move(background)) {
    thread_ = std::thread([this, path = std::move(path), blur_radius, brightness] {
        try {
            background_->load(path, blur_radius, brightness);
        } catch (const Error& e) {
            error_ = e;
        } catch (...) {
            failure_ = std::current_exception();
        }
    });
}

BackgroundLoad::~BackgroundLoad() {
    if (thread_.joinable()) thread_.join();
}

BackgroundLoad::Result BackgroundLoad::take() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    Result result{std::move(*background_), std::move(error_)};
    background_.reset();
    error_.reset();
    return result;
}

namespace {

// The integer rectangles (x, y, width, height) of the context's clip; none when the clip is
// not a list of rectangles.
std::optional<std::vector<std::array<int, 4>>> clip_rectangles(cairo_t* cr) {
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    std::optional<std::vector<std::array<int, 4>>> out;
    if (list->status == CAIRO_STATUS_SUCCESS) {
        out.emplace();
        for (int i = 0; i < list->num_rectangles; ++i) {
            const cairo_rectangle_t& r = list->rectangles[i];
            const double left = std::floor(r.x), top = std::floor(r.y);
            const double right = std::ceil(r.x + r.width), bottom = std::ceil(r.y + r.height);
            if (left != r.x || top != r.y || right != r.x + r.width || bottom != r.y + r.height) {
                out.reset();
                break;
            }
            out->push_back({int(left), int(top), int(right - left), int(bottom - top)});
        }
    }
    cairo_rectangle_list_destroy(list);
    return out;
}

// The rectangle's part inside a screen of that size.
std::array<std::uint32_t, 4> on_screen(const std::array<int, 4>& r, std::uint32_t width,
                                       std::uint32_t height) {
    const auto clamp = [](long long v, std::uint32_t limit) {
        return std::uint32_t(std::clamp<long long>(v, 0, limit));
    };
    const std::uint32_t x0 = clamp(r[0], width), y0 = clamp(r[1], height);
    const std::uint32_t x1 = clamp(static_cast<long long>(r[0]) + r[2], width);
    const std::uint32_t y1 = clamp(static_cast<long long>(r[1]) + r[3], height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Where the pixels of an opaque grid can be written straight into the surface the context
// draws on: an image surface of 32-bit pixels, no transformation, over or source. Its pixel
// (0, 0) is user space's (-dx, -dy).
struct DirectTarget {
    cairo_surface_t* surface = nullptr;
    std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    int dx = 0, dy = 0, width = 0, height = 0;
};

DirectTarget direct_target(cairo_t* cr) {
    cairo_surface_t* target = cairo_get_group_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return {};
    const cairo_format_t format = cairo_image_surface_get_format(target);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return {};
    const cairo_operator_t op = cairo_get_operator(cr);
    if (op != CAIRO_OPERATOR_OVER && op != CAIRO_OPERATOR_SOURCE) return {};
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || m.x0 != 0 || m.y0 != 0) return {};
    double sx = 1, sy = 1, dx = 0, dy = 0;
    cairo_surface_get_device_scale(target, &sx, &sy);
    cairo_surface_get_device_offset(target, &dx, &dy);
    if (sx != 1 || sy != 1 || dx != std::floor(dx) || dy != std::floor(dy)) return {};
    cairo_surface_flush(target);
    std::uint8_t* data = cairo_image_surface_get_data(target);
    if (data == nullptr) return {};
    return {target,
            data,
            std::size_t(cairo_image_surface_get_stride(target)),
            int(dx),
            int(dy),
            cairo_image_surface_get_width(target),
            cairo_image_surface_get_height(target)};
}

constexpr std::uint32_t kBandRows = 32;

// The grid's pixels of each clip rectangle, made where the frame paints them: written straight
// into the frame when the picture is opaque (painting it over replaces every pixel), else
// through bands of the rectangle's width that cairo paints over what is there, a band at a time.
void paint_grid(cairo_t* cr, const BlurGrid& grid, float brightness, std::uint32_t width,
                std::uint32_t height) {
    auto rects = clip_rectangles(cr);
    const bool exact_clip = rects.has_value();
    if (!exact_clip) {
        double x1, y1, x2, y2;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        rects.emplace(1, std::array<int, 4>{int(std::floor(x1)), int(std::floor(y1)),
                                            int(std::ceil(x2) - std::floor(x1)),
                                            int(std::ceil(y2) - std::floor(y1))});
    }
    const DirectTarget target = grid.opaque && exact_clip ? direct_target(cr) : DirectTarget{};
    for (const auto& rect : *rects) {
        const auto [x0, y0, w, h] = on_screen(rect, width, height);
        if (w == 0 || h == 0) continue;
        const int sx = int(x0) + target.dx, sy = int(y0) + target.dy;
        if (target.data != nullptr && sx >= 0 && sy >= 0 && sx + int(w) <= target.width &&
            sy + int(h) <= target.height) {
            upscale_grid(grid, x0, y0, w, h, brightness, GridPixels::PremultipliedArgb32,
                         target.data + target.stride * std::size_t(sy) + std::size_t(sx) * 4,
                         target.stride);
            cairo_surface_mark_dirty_rectangle(target.surface, sx, sy, int(w), int(h));
            continue;
        }
        for (std::uint32_t y = y0; y < y0 + h; y += kBandRows) {
            const std::uint32_t rows = std::min(kBandRows, y0 + h - y);
            SurfacePtr band(cairo_image_surface_create(
                grid.opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, int(w), int(rows)));
            std::uint8_t* data = writable_data(band.get());
            if (data == nullptr) {
                throw Error(cairo_status_to_string(cairo_surface_status(band.get())))
                    .context(kSurfaceFailure);
            }
            upscale_grid(grid, x0, y, w, rows, brightness, GridPixels::PremultipliedArgb32, data,
                         std::size_t(cairo_image_surface_get_stride(band.get())));
            cairo_surface_mark_dirty(band.get());
            cairo_set_source_surface(cr, band.get(), x0, y);
            cairo_rectangle(cr, x0, y, w, rows);
            cairo_fill(cr);
        }
    }
}

}  // namespace

void render_to_cairo(cairo_t* cr, const BackgroundSurface& background) {
    if (const BlurGrid* grid = background.grid()) {
        paint_grid(cr, *grid, background.brightness(), background.width(), background.height());
    } else if (background.has_picture()) {
        cairo_set_source_surface(cr, background.surface(), 0.0, 0.0);
        cairo_paint(cr);
    } else {
        // The same pixels as the filled surface's: cairo's 16-bit colour of n / 255 narrows
        // back to n.
        cairo_set_source_rgba(cr, kSolidBackground[0] / 255.0, kSolidBackground[1] / 255.0,
                              kSolidBackground[2] / 255.0, kSolidBackground[3] / 255.0);
        cairo_paint(cr);
    }
    const cairo_status_t status = cairo_status(cr);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw Error(cairo_status_to_string(status)).context("Failed to paint background");
    }
}

}  // namespace kelpdm::greeter
