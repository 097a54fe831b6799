// Small pictures made at test time with gdk-pixbuf's own savers, and a scratch directory.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include "kelpdm_test/temp_dir.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "decode.hpp"
#include "kelpdm/error.hpp"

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

// A picture whose every pixel differs, to catch swapped channels, rows or columns.
inline RgbaImage pattern(std::uint32_t w, std::uint32_t h) {
    return make_image(w, h, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = std::uint8_t(40 * x + 10);
        p[1] = std::uint8_t(50 * y + 20);
        p[2] = std::uint8_t(200 - 30 * x);
        p[3] = 255;
    });
}

inline int max_difference(const RgbaImage& a, const RgbaImage& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    }
    return worst;
}

inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        std::string all;
        for (const auto& m : e.chain()) all += m + "\n";
        return all;
    }
    return "no error";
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

// An animated WebP (extended container with ANIM and one ANMF chunk per frame) of the given
// frames, all of one size, each shown for 100 ms; built from the saver's still pictures, since
// the saver writes no animations.
inline Bytes animated_webp(const std::vector<RgbaImage>& frames) {
    const auto put = [](Bytes& b, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    };
    const auto chunk = [&](Bytes& b, const char* tag, const Bytes& payload) {
        b.insert(b.end(), tag, tag + 4);
        put(b, std::uint32_t(payload.size()), 4);
        b.insert(b.end(), payload.begin(), payload.end());
        if (payload.size() % 2 != 0) b.push_back(0);
    };
    const std::uint32_t w = frames.at(0).width;
    const std::uint32_t h = frames.at(0).height;
    Bytes body{'W', 'E', 'B', 'P'};
    Bytes canvas{0x02 | 0x10, 0, 0, 0};  // animation and alpha flags
    put(canvas, w - 1, 3);
    put(canvas, h - 1, 3);
    chunk(body, "VP8X", canvas);
    Bytes anim;
    put(anim, 0xff000000, 4);  // background colour
    put(anim, 0, 2);           // loop for ever
    chunk(body, "ANIM", anim);
    for (const RgbaImage& frame : frames) {
        const Bytes still = encode(frame, "webp");
        Bytes anmf;
        put(anmf, 0, 3);  // x / 2
        put(anmf, 0, 3);  // y / 2
        put(anmf, w - 1, 3);
        put(anmf, h - 1, 3);
        put(anmf, 100, 3);  // duration in ms
        anmf.push_back(0);
        // The still's frame chunks (an ALPH and VP8, or one VP8L), without its own VP8X.
        for (std::size_t at = 12; at + 8 <= still.size();) {
            const std::uint32_t size = still[at + 4] | still[at + 5] << 8 | still[at + 6] << 16 |
                                       std::uint32_t(still[at + 7]) << 24;
            const std::size_t end = std::min(still.size(), at + 8 + size + size % 2);
            if (std::string(still.begin() + at, still.begin() + at + 4) != "VP8X") {
                anmf.insert(anmf.end(), still.begin() + at, still.begin() + end);
            }
            at = end;
        }
        chunk(body, "ANMF", anmf);
    }
    Bytes file{'R', 'I', 'F', 'F'};
    put(file, std::uint32_t(body.size()), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The native-endian ARGB32 word at (x, y) of an image surface.
inline std::uint32_t word_at(cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    const auto* row = cairo_image_surface_get_data(s) + cairo_image_surface_get_stride(s) * y;
    return reinterpret_cast<const std::uint32_t*>(row)[x];
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

using TempDir = kelpdm::test::TempDir;

}  // namespace kelpdm::greeter::fixtures
