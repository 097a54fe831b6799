// Small pictures made at test time with gdk-pixbuf's own savers, and a scratch directory.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include "kelpdm_test/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "image.hpp"

namespace kelpdm::greeter::fixtures {

using Bytes = std::vector<std::uint8_t>;

inline RgbaImage make_image(
    std::uint32_t w, std::uint32_t h,
    const std::function<void(std::uint32_t, std::uint32_t, std::uint8_t*)>& colour) {
    RgbaImage image(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) colour(x, y, image.pixel(x, y));
    }
    return image;
}

inline RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b, std::uint8_t a = 255) {
    return make_image(w, h, [=](std::uint32_t, std::uint32_t, std::uint8_t* p) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    });
}

// `type` is a gdk-pixbuf saver name: "png", "jpeg", "bmp", "webp".
inline Bytes encode(const RgbaImage& image, const char* type, bool alpha = true) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, int(image.width), int(image.height));
    const int channels = alpha ? 4 : 3;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* base = gdk_pixbuf_get_pixels(pixbuf);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::copy_n(image.pixel(x, y), channels, base + y * stride + x * channels);
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    gboolean saved = std::string(type) == "webp"
                         ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error,
                                                     "lossless", "TRUE", nullptr)
                         : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        ADD_FAILURE() << "saving " << type << ": " << (error ? error->message : "?");
        if (error) g_error_free(error);
        return {};
    }
    Bytes bytes(buffer, buffer + size);
    g_free(buffer);
    return bytes;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

using TempDir = kelpdm::test::TempDir;

}  // namespace kelpdm::greeter::fixtures
