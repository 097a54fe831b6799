// The picture work the greeter does at every start: a 4K wallpaper reduced to a blurred
// 1920x1080 background, and each user's picture decoded, cropped and scaled to 128.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
