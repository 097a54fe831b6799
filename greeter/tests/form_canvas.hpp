// An offscreen ARGB32 surface painted opaque black, with a cairo context and a pango context
// on it, for the login form and power-button tests. Over black a colour (r, g, b, a) lands as
// (r·a, g·a, b·a) in each channel, which keeps the expected pixels simple.
#pragma once

#include <algorithm>

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "theme.hpp"

namespace kelpdm::greeter::testing {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// What a colour drawn over opaque black reads back as.
inline Rgb over_black(const Color& c) {
    return {static_cast<int>(std::lround(c.r * c.a * 255)),
            static_cast<int>(std::lround(c.g * c.a * 255)),
            static_cast<int>(std::lround(c.b * c.a * 255))};
}

// Colour `top` drawn over the opaque colour `bottom`.
inline Color blend(const Color& top, const Color& bottom) {
    const auto mix = [&](double t, double b) { return t * top.a + b * (1 - top.a); };
    return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), 1.0};
}

inline Color opaque(const Color& c) {
    return {c.r, c.g, c.b, 1.0};
}

class Canvas {
  public:
    Canvas(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
          cr_(cairo_create(surface_)),
          text_(pango_cairo_create_context(cr_)) {
        cairo_set_source_rgb(cr_, 0, 0, 0);
        cairo_paint(cr_);
    }
    ~Canvas() {
        g_object_unref(text_);
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }
    PangoContext* text() const { return text_; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }

    Rgb at(int x, int y) const {
        cairo_surface_flush(surface_);
        const unsigned char* row =
            cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[x];
        // The surface is opaque, so the premultiplied channels are the colour itself.
        return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
                static_cast<int>(pixel & 0xFF)};
    }

    // For a reviewer's look at the whole widget: into KELPDM_TEST_PNG_DIR when it is set,
    // else into "widget-pngs" under the working directory (the build tree under ctest).
    void save_png(const std::string& name) const {
        const char* env = std::getenv("KELPDM_TEST_PNG_DIR");
        const std::filesystem::path dir =
            env != nullptr && *env != '\0' ? std::filesystem::path(env) : "widget-pngs";
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        cairo_surface_flush(surface_);
        cairo_surface_write_to_png(surface_, (dir / (name + ".png")).c_str());
    }

  private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
    PangoContext* text_;
};

inline ::testing::AssertionResult near_color(const Rgb& actual, const Rgb& expected,
                                             int tolerance = 2) {
    if (std::abs(actual.r - expected.r) <= tolerance &&
        std::abs(actual.g - expected.g) <= tolerance &&
        std::abs(actual.b - expected.b) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual << " is not " << expected;
}

// A context whose every drawing fails, as after an allocation failure of the surface.
class BrokenContext {
  public:
    BrokenContext()
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1)),
          cr_(cairo_create(surface_)) {}
    ~BrokenContext() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    BrokenContext(const BrokenContext&) = delete;
    BrokenContext& operator=(const BrokenContext&) = delete;
    cairo_t* cr() const { return cr_; }

  private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// The brightest red value in a rectangle: text shows up as its brightest pixels.
inline int brightest(const Canvas& canvas, int left, int top, int width, int height) {
    int best = 0;
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) best = std::max(best, canvas.at(x, y).r);
    return best;
}

}  // namespace kelpdm::greeter::testing
