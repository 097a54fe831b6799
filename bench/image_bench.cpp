// The picture work the greeter does at every start: a 4K wallpaper reduced to a blurred
// 1920x1080 background, and each user's picture decoded, cropped and scaled to 128.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "avatar.hpp"
#include "background.hpp"
#include "decode.hpp"
#include "filter.hpp"
#include "kelpdm_test/temp_dir.hpp"

namespace {

using kelpdm::greeter::RgbaImage;

// Smooth gradients with some texture, like a photograph rather than a flat colour.
RgbaImage photo(std::uint32_t w, std::uint32_t h) {
    RgbaImage image(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            p[0] = std::uint8_t(x * 255 / w);
            p[1] = std::uint8_t(y * 255 / h);
            p[2] = std::uint8_t((x * 7 + y * 13) & 0xff);
            p[3] = 255;
        }
    }
    return image;
}

std::vector<std::uint8_t> encode(const RgbaImage& image, const char* type) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                 int(image.height), int(image.width * 4), nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr);
    g_object_unref(pixbuf);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    g_free(buffer);
    return bytes;
}

void BM_Resize4kTo1080p(benchmark::State& state) {
    const RgbaImage source = photo(3840, 2160);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelpdm::greeter::resize_lanczos3(source, 1920, 1080));
    }
}
BENCHMARK(BM_Resize4kTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Blur1080pSigma25(benchmark::State& state) {
    const RgbaImage source = photo(1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(kelpdm::greeter::gaussian_blur(source, 25.0f));
}
BENCHMARK(BM_Blur1080pSigma25)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Resize4kAndBlur(benchmark::State& state) {
    const RgbaImage source = photo(3840, 2160);
    for (auto _ : state) {
        const RgbaImage small = kelpdm::greeter::resize_lanczos3(source, 1920, 1080);
        benchmark::DoNotOptimize(kelpdm::greeter::gaussian_blur(small, 25.0f));
    }
}
BENCHMARK(BM_Resize4kAndBlur)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 4K JPEG wallpaper in a scratch directory.
class WallpaperFile {
  public:
    WallpaperFile() {
        const std::vector<std::uint8_t> bytes = encode(photo(3840, 2160), "jpeg");
        std::ofstream(path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::filesystem::path path() const { return dir_ / "wallpaper.jpg"; }

  private:
    kelpdm::test::TempDir dir_;
};

void BM_DecodeJpeg4k(benchmark::State& state) {
    const WallpaperFile file;
    for (auto _ : state)
        benchmark::DoNotOptimize(kelpdm::greeter::load_image_by_extension(file.path()));
}
BENCHMARK(BM_DecodeJpeg4k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole start-up preparation of the background: decode, scale, crop, blur, darken, and the
// premultiplied surface the frames paint.
void BM_BackgroundFrom4kJpeg(benchmark::State& state) {
    const WallpaperFile file;
    kelpdm::greeter::BackgroundSurface background(1920, 1080);
    for (auto _ : state) background.load(file.path(), 25.0f, 0.6f);
}
BENCHMARK(BM_BackgroundFrom4kJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same for a 3840x2160 screen, and the frame's paint of the whole background from its
// grid (the first frame's share of the background work).
void BM_BackgroundFrom4kJpegOn4k(benchmark::State& state) {
    const WallpaperFile file;
    kelpdm::greeter::BackgroundSurface background(3840, 2160);
    for (auto _ : state) background.load(file.path(), 25.0f, 0.6f);
}
BENCHMARK(BM_BackgroundFrom4kJpegOn4k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PaintBackgroundFromGrid(benchmark::State& state) {
    const WallpaperFile file;
    const auto width = std::uint32_t(state.range(0)), height = width * 9 / 16;
    kelpdm::greeter::BackgroundSurface background(width, height);
    background.load(file.path(), 25.0f, 0.6f);
    kelpdm::greeter::SurfacePtr frame = kelpdm::greeter::new_argb32_surface(width, height);
    for (auto _ : state) {
        cairo_t* cr = cairo_create(frame.get());
        kelpdm::greeter::render_to_cairo(cr, background);
        cairo_destroy(cr);
    }
}
BENCHMARK(BM_PaintBackgroundFromGrid)
    ->Arg(1920)
    ->Arg(3840)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A typical camera picture as ~/.face: decode, centred square, Lanczos3 to 128.
void BM_AvatarDecodeCropScale(benchmark::State& state) {
    const char* type = state.range(0) == 0 ? "png" : "jpeg";
    const std::vector<std::uint8_t> bytes = encode(photo(1024, 768), type);
    for (auto _ : state) {
        const RgbaImage picture = kelpdm::greeter::decode_image_bytes(bytes);
        benchmark::DoNotOptimize(kelpdm::greeter::square_avatar_surface(picture, 128));
    }
    state.SetLabel(type);
}
BENCHMARK(BM_AvatarDecodeCropScale)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one user's ~/.face may cost the start, from the file to the 128 x 128 surface, in the
// worst cases the avatar limits let through or pass over: an 8192 x 8192 PNG (a few hundred
// KiB, passed over from its header), the largest PNG decoded (1024 x 1024), an 8192 x 8192
// JPEG (passed over from its header), the largest JPEG decoded (4096 x 4096, at 1/8) and a
// 4000 x 3000 camera JPEG (at 1/8), the JPEGs within the file size limit (2 MiB).
class AvatarFile {
  public:
    AvatarFile(std::uint32_t w, std::uint32_t h, const char* type, const char* quality) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(w), int(h));
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        guchar* base = gdk_pixbuf_get_pixels(pixbuf);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                guchar* p = base + std::size_t(y) * stride + std::size_t(x) * 3;
                p[0] = guchar(x * 255 / w);
                p[1] = guchar(y * 255 / h);
                p[2] = guchar((x * 7 + y * 13) & 0xff);
            }
        }
        const bool png = std::string(type) == "png";
        gdk_pixbuf_save(pixbuf, path().c_str(), type, nullptr, png ? "compression" : "quality",
                        quality, nullptr);
        g_object_unref(pixbuf);
    }
    std::filesystem::path home() const { return dir_.path(); }
    std::filesystem::path path() const { return dir_ / ".face"; }

  private:
    kelpdm::test::TempDir dir_;
};

void BM_AvatarFromFace(benchmark::State& state) {
    struct Case {
        std::uint32_t w, h;
        const char* type;
        const char* quality;
    };
    static const Case cases[] = {{8192, 8192, "png", "9"},
                                 {1024, 1024, "png", "6"},
                                 {8192, 8192, "jpeg", "8"},
                                 {4096, 4096, "jpeg", "8"},
                                 {4000, 3000, "jpeg", "75"}};
    const Case& c = cases[state.range(0)];
    const AvatarFile file(c.w, c.h, c.type, c.quality);
    for (auto _ : state) {
        kelpdm::greeter::AvatarCache cache(128, file.home() / "icons");
        benchmark::DoNotOptimize(cache.get("ann", file.home().string()));
    }
    state.SetLabel(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.type + " " +
                   std::to_string(std::filesystem::file_size(file.path()) / 1024) + " KiB");
}
BENCHMARK(BM_AvatarFromFace)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 12000 x 8000 camera JPEG as the wallpaper (decoded at 1/4).
void BM_BackgroundFromLargeJpeg(benchmark::State& state) {
    const AvatarFile file(12000, 8000, "jpeg", "75");
    // The wallpaper's decoder is chosen by the name's extension.
    const std::filesystem::path path = file.home() / "large.jpg";
    std::filesystem::copy_file(file.path(), path);
    kelpdm::greeter::BackgroundSurface background(1920, 1080);
    for (auto _ : state) background.load(path, 25.0f, 0.6f);
    state.SetLabel(std::to_string(std::filesystem::file_size(file.path()) / 1024) + " KiB");
}
BENCHMARK(BM_BackgroundFromLargeJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
