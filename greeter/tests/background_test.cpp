#include "background.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filter.hpp"
#include "image_fixtures.hpp"
#include "kelpdm/error.hpp"
#include "kelpdm_test/log_capture.hpp"

namespace kelpdm::greeter {
namespace {

using namespace fixtures;

// --- covering the screen -------------------------------------------------------------------

struct CoverCase {
    std::uint32_t w, h, screen_w, screen_h;
    CoverCrop expected;
};

TEST(CoverCrop, ScalesToCoverAndCutsTheCentredWindow) {
    const std::vector<CoverCase> cases = {
        // s = max(1.92, 2.16): wider than the screen, cut from the left.
        {1000, 500, 1920, 1080, {2160, 1080, 120, 0, 1920, 1080}},
        // The screen's proportions: only resized.
        {3840, 2160, 1920, 1080, {1920, 1080, 0, 0, 1920, 1080}},
        {1920, 1080, 1920, 1080, {1920, 1080, 0, 0, 1920, 1080}},
        // Taller than the screen: cut from the top, halves rounded down.
        {500, 1000, 1920, 1080, {1920, 3840, 0, 1380, 1920, 1080}},
        {1, 1, 1280, 1024, {1280, 1280, 0, 128, 1280, 1024}},
        {3, 2, 4, 4, {6, 4, 1, 0, 4, 4}},
        // No screen, or no picture: nothing to cover.
        {100, 100, 0, 0, {0, 0, 0, 0, 0, 0}},
        {0, 10, 1920, 1080, {0, 0, 0, 0, 0, 0}},
    };
    for (const CoverCase& c : cases) {
        const CoverCrop got = cover_crop(c.w, c.h, c.screen_w, c.screen_h);
        EXPECT_EQ(got, c.expected)
            << c.w << "x" << c.h << " on " << c.screen_w << "x" << c.screen_h << ": "
            << got.scaled_width << "x" << got.scaled_height << " from " << got.left << ","
            << got.top << " size " << got.width << "x" << got.height;
    }
}

TEST(CoverCrop, HugeScalesSaturate) {
    const CoverCrop c = cover_crop(1, 4294967295u, 4294967295u, 1);
    EXPECT_EQ(c.scaled_width, 4294967295u);
    EXPECT_EQ(c.width, 4294967295u);
}

// --- the blurred, darkened wallpaper -------------------------------------------------------

class BackgroundTest : public ::testing::Test {
  protected:
    std::filesystem::path put(const std::string& name, const RgbaImage& image,
                              const char* type = "png") {
        const std::filesystem::path path = dir_ / name;
        write_file(path, encode(image, type, std::string(type) == "png"));
        return path;
    }

    TempDir dir_;
};

TEST_F(BackgroundTest, ScalesCoversAndKeepsTheScreenSize) {
    // Left half red, right half blue, twice as wide as the screen's proportions.
    const auto path =
        put("wide.png", make_image(80, 20, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
                p[0] = x < 40 ? 255 : 0;
                p[1] = 0;
                p[2] = x < 40 ? 0 : 255;
                p[3] = 255;
            }));
    const RgbaImage out = load_blurred_background(path, 40, 30, 1.0f, 1.0f);
    ASSERT_EQ(out.width, 40u);
    ASSERT_EQ(out.height, 30u);
    // Scaled to 120 x 30 and cut from 40: the middle of the picture is the middle of the screen.
    EXPECT_GT(out.pixel(5, 15)[0], 250);
    EXPECT_GT(out.pixel(34, 15)[2], 250);
    EXPECT_NEAR(int(out.pixel(19, 15)[0]) + int(out.pixel(20, 15)[0]), 255, 40);
}

TEST_F(BackgroundTest, BrightnessScalesTheColoursAndKeepsAlpha) {
    const auto path = put("flat.png", solid(16, 9, 100, 150, 200, 128));
    struct Case {
        float brightness;
        std::uint8_t r, g, b;
    };
    for (const Case& c : {Case{1.0f, 100, 150, 200}, Case{0.0f, 0, 0, 0}, Case{2.0f, 200, 255, 255},
                          Case{0.6f, 60, 90, 120}, Case{-1.0f, 0, 0, 0}}) {
        SCOPED_TRACE(c.brightness);
        const RgbaImage out = load_blurred_background(path, 32, 18, 25.0f, c.brightness);
        EXPECT_EQ(max_difference(out, solid(32, 18, c.r, c.g, c.b, 128)), 0);
    }
}

TEST_F(BackgroundTest, NonPositiveBlurRadiusMeansSigmaOne) {
    const auto path = put("pattern.png", pattern(6, 4));
    const RgbaImage one = load_blurred_background(path, 24, 16, 1.0f, 1.0f);
    for (const float radius : {0.0f, -3.0f}) {
        EXPECT_EQ(max_difference(load_blurred_background(path, 24, 16, radius, 1.0f), one), 0)
            << radius;
    }
    EXPECT_GT(max_difference(load_blurred_background(path, 24, 16, 4.0f, 1.0f), one), 0);
}

TEST_F(BackgroundTest, UnloadablePicturesNameThePathAndTheCause) {
    std::filesystem::create_directory(dir_ / "folder.jpg");
    write_file(dir_ / "notes.jpg", {'h', 'e', 'l', 'l', 'o'});
    put("picture.gif", solid(4, 4, 1, 2, 3));
    // A JPEG cut short: its decoder would fill the missing rows with grey by itself.
    const Bytes jpeg = encode(pattern(256, 256), "jpeg", false);
    write_file(dir_ / "cut.jpg", Bytes(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 4)));
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {dir_ / "missing.jpg", "No such file or directory (os error 2)"},
        {dir_ / "folder.jpg", "Not a regular file"},
        {dir_ / "notes.jpg", ""},
        {dir_ / "picture.gif", "names no supported image format"},
        {dir_ / "cut.jpg", "The image data ends early"},
    };
    for (const auto& [path, cause] : cases) {
        SCOPED_TRACE(path);
        kelpdm::test::LogCapture log("kelpdm_greeter::background=warn");
        try {
            load_blurred_background(path, 8, 8, 25.0f, 0.6f);
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Failed to open background image: " + path.string());
            ASSERT_GE(e.chain().size(), 2u);
            EXPECT_NE(e.chain().back().find(cause), std::string::npos) << e.chain().back();
        }
        // The start-up's warning holds only the outermost message: the reason is logged too.
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("WARN kelpdm_greeter::background: Background image not usable"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find(cause), std::string::npos) << lines[0];
    }
}

// The exact full-size pipeline the grid is held to: the whole picture decoded, Lanczos3 to
// cover the screen, the exact Gaussian at the screen's size, darkened.
RgbaImage exact_background(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                           float sigma, float brightness) {
    const DecodedPicture full = decode_file_by_extension(path);
    const PixelRows rows = full.rows();
    const CoverCrop c = cover_crop(rows.width, rows.height, w, h);
    RgbaImage out = gaussian_blur(resize_lanczos3_window(rows, c.scaled_width, c.scaled_height,
                                                         c.left, c.top, c.width, c.height),
                                  sigma);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        const float v = float(out.pixels[i]) * brightness;
        out.pixels[i] = v >= 255.0f ? 255 : v > 0.0f ? std::uint8_t(v) : 0;
    }
    return out;
}

using Colour = std::function<void(std::uint32_t, std::uint32_t, std::uint8_t*)>;

// Soft light, shapes and fine texture, like a photograph, over a w x h picture.
Colour photo(std::uint32_t w, std::uint32_t h) {
    return [w, h](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const double u = double(x) / w, v = double(y) / h;
        const double hill = 0.5 + 0.5 * std::sin(9 * u + 4 * v) * std::cos(5 * v - 3 * u);
        std::uint64_t z = (std::uint64_t(y) << 32 | x) * 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        const double grain = double((z ^ (z >> 31)) >> 60) / 15.0;
        p[0] = std::uint8_t(200 * hill + 40 * grain);
        p[1] = std::uint8_t(150 * (1 - v) + 60 * hill + 30 * grain);
        p[2] = std::uint8_t(90 + 120 * u * hill + 20 * grain);
        p[3] = 255;
    };
}

Colour gradient(std::uint32_t w, std::uint32_t h) {
    return [w, h](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = std::uint8_t(x * 255 / (w - 1));
        p[1] = std::uint8_t(y * 255 / (h - 1));
        p[2] = std::uint8_t(255 - (x + y) * 255 / (w + h - 2));
        p[3] = 255;
    };
}

// Squares and thin lines of full contrast inside a flat frame (detail in the outermost pixels
// would differ more: the blur repeats the outermost pixels far beyond the edge, and a grid
// sample there is an average).
Colour edges(std::uint32_t w, std::uint32_t h) {
    return [w, h](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const std::uint32_t margin = std::max(w, h) / 80;
        const bool frame = x < margin || y < margin || x + margin >= w || y + margin >= h;
        const bool on = !frame && (((x / 37) + (y / 37)) % 2 == 0 || x % 101 < 2 || y % 89 < 2);
        p[0] = on ? 250 : 5;
        p[1] = on ? 240 : 20;
        p[2] = on ? 10 : 230;
        p[3] = 255;
    };
}

struct Agreement {
    int max = 0;        // of every value
    int inner_max = 0;  // of the pixels kInnerFrom or more from the screen's edges
    double mean = 0;
    double beyond_two = 0;  // share of the values more than 2 levels off
};

// The screen's blur repeats its single outermost row and column of pixels far beyond the edge,
// with up to half the weight at the edge and a quarter in a corner: noise in those pixels,
// which a grid sample averages, shows within about sigma of the edges.
constexpr std::uint32_t kInnerFrom = 24;

Agreement agreement(const RgbaImage& a, const RgbaImage& b) {
    Agreement g;
    double sum = 0;
    std::size_t beyond = 0;
    for (std::uint32_t y = 0; y < a.height; ++y) {
        for (std::uint32_t x = 0; x < a.width; ++x) {
            const bool inner = x >= kInnerFrom && y >= kInnerFrom && x + kInnerFrom < a.width &&
                               y + kInnerFrom < a.height;
            for (int c = 0; c < 4; ++c) {
                const int d = std::abs(int(a.pixel(x, y)[c]) - int(b.pixel(x, y)[c]));
                g.max = std::max(g.max, d);
                if (inner) g.inner_max = std::max(g.inner_max, d);
                sum += d;
                beyond += d > 2;
            }
        }
    }
    g.mean = sum / double(a.pixels.size());
    g.beyond_two = double(beyond) / double(a.pixels.size());
    return g;
}

// The background from the grid against the exact full-size pipeline, for the default blur and
// brightness: on photographs and gradients within 2 levels (5 within 24 pixels of the edges), at
// most 0.1 apart on average; on sharp edges of full contrast at most 1 % of the values more than 2
// levels off.
TEST_F(BackgroundTest, TheGridGivesTheFullSizeBackgroundWithinTwoLevels) {
    struct Case {
        const char* name;
        Colour (*colour)(std::uint32_t, std::uint32_t);
        std::uint32_t w, h;
        const char* type;
        bool sharp = false;
    };
    const Case pictures[] = {
        {"photo", photo, 3840, 2160, "jpeg"},      {"gradient", gradient, 2048, 1152, "jpeg"},
        {"edges", edges, 3840, 2160, "png", true}, {"portrait photo", photo, 1000, 1500, "jpeg"},
        {"one pixel", photo, 1, 1, "png"},         {"very wide photo", photo, 6000, 200, "jpeg"},
    };
    // The last one's width is no multiple of the grid's squares.
    const std::pair<std::uint32_t, std::uint32_t> screens[] = {
        {1920, 1080}, {3840, 2160}, {1280, 1024}, {1366, 768}};
    // The wallpaper of the start-up benchmarks: a 3840 x 2160 fractal of ImageMagick, detail at
    // every scale, JPEG at quality 90.
    const std::filesystem::path plasma = dir_ / "plasma.jpg";
    const std::string make_plasma =
        "/usr/bin/convert -size 3840x2160 -seed 7 plasma:fractal "
        "-quality 90 " +
        plasma.string();
    ASSERT_EQ(std::system(make_plasma.c_str()), 0) << make_plasma;
    std::vector<std::pair<std::string, bool>> files = {{"plasma.jpg", false}};
    for (const Case& c : pictures) {
        const std::string name = std::string(c.name) + "." + (c.type[0] == 'j' ? "jpg" : c.type);
        write_file(dir_ / name, encode(make_image(c.w, c.h, c.colour(c.w, c.h)), c.type, false));
        files.emplace_back(name, c.sharp);
    }
    for (const auto& [name, sharp] : files) {
        for (const auto& [w, h] : screens) {
            SCOPED_TRACE(name + " on " + std::to_string(w) + "x" + std::to_string(h));
            const RgbaImage grid = load_blurred_background(dir_ / name, w, h, 25.0f, 0.6f);
            const RgbaImage exact = exact_background(dir_ / name, w, h, 25.0f, 0.6f);
            ASSERT_EQ(grid.width, exact.width);
            ASSERT_EQ(grid.height, exact.height);
            const Agreement g = agreement(grid, exact);
            std::printf("%s on %ux%u: max %d (inside %d) mean %.4f beyond two %.5f\n", name.c_str(),
                        w, h, g.max, g.inner_max, g.mean, g.beyond_two);
            if (sharp) {
                EXPECT_LE(g.beyond_two, 0.01);
            } else {
                EXPECT_LE(g.inner_max, 2);
                EXPECT_LE(g.max, 5);
                EXPECT_LE(g.mean, 0.1);
            }
        }
    }
}

TEST_F(BackgroundTest, ALargeJpegShows) {
    // 12000 x 8000: beyond what the greeter decodes in full, but at 1/4 it is 3000 x 2000.
    GdkPixbuf* big = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 12000, 8000);
    ASSERT_NE(big, nullptr);
    const int stride = gdk_pixbuf_get_rowstride(big);
    guchar* pixels = gdk_pixbuf_get_pixels(big);
    for (int y = 0; y < 8000; ++y) {
        for (int x = 0; x < 12000; ++x) {
            guchar* p = pixels + std::size_t(y) * stride + std::size_t(x) * 3;
            p[0] = x < 6000 ? 220 : 20;  // left half red, right half blue
            p[1] = guchar(y / 40);
            p[2] = x < 6000 ? 20 : 220;
        }
    }
    const std::string path = (dir_ / "large.jpg").string();
    ASSERT_TRUE(gdk_pixbuf_save(big, path.c_str(), "jpeg", nullptr, "quality", "60", nullptr));
    g_object_unref(big);

    const RgbaImage out = load_blurred_background(path, 192, 108, 1.0f, 1.0f);
    ASSERT_EQ(out.width, 192u);
    // Scaled to 192 x 128 and cut from the top at 10.
    EXPECT_NEAR(out.pixel(20, 54)[0], 220, 4);
    EXPECT_NEAR(out.pixel(170, 54)[2], 220, 4);
    EXPECT_NEAR(out.pixel(20, 0)[1], (10 * 8000 / 128) / 40, 4);
}

// --- the prepared surface ------------------------------------------------------------------

constexpr std::uint32_t kSolidWord = 0xff1e1e28u;  // (30, 30, 40), opaque

TEST(SolidBackground, IsThirtyThirtyForty) {
    EXPECT_EQ(max_difference(solid_background(5, 3), solid(5, 3, 30, 30, 40, 255)), 0);
    BackgroundSurface background(5, 3);
    EXPECT_EQ(cairo_image_surface_get_format(background.surface()), CAIRO_FORMAT_ARGB32);
    EXPECT_EQ(word_at(background.surface(), 0, 0), kSolidWord);
    EXPECT_EQ(word_at(background.surface(), 4, 2), kSolidWord);
}

TEST_F(BackgroundTest, PreparedSurfaceIsThePremultipliedBackground) {
    // Varying alpha, and a crop on both screens' shapes.
    const auto path =
        put("alpha.png", make_image(50, 30, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
                p[0] = std::uint8_t(5 * x);
                p[1] = std::uint8_t(8 * y);
                p[2] = std::uint8_t(255 - 5 * x);
                p[3] = std::uint8_t(40 + 7 * y);
            }));
    for (const auto& [w, h] : {std::pair{64u, 48u}, std::pair{40u, 30u}, std::pair{30u, 60u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const SurfacePtr expected =
            to_cairo_surface(load_blurred_background(path, w, h, 3.0f, 0.8f));
        BackgroundSurface background(w, h);
        background.load(path, 3.0f, 0.8f);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                ASSERT_EQ(word_at(background.surface(), int(x), int(y)),
                          word_at(expected.get(), int(x), int(y)))
                    << x << "," << y;
            }
        }
    }
}

TEST_F(BackgroundTest, FailedLoadLeavesTheSurfaceAsItWas) {
    BackgroundSurface background(6, 4);
    EXPECT_THROW(background.load(dir_ / "missing.png", 25.0f, 0.6f), Error);
    EXPECT_EQ(word_at(background.surface(), 3, 2), kSolidWord);
    background.assign(solid(6, 4, 255, 255, 255, 255));
    background.fill_solid();
    EXPECT_EQ(word_at(background.surface(), 5, 3), kSolidWord);
}

// The start-up's load on a thread of its own: its result, or the load's error with the solid
// colour, handed over once to the thread that draws; dropped untaken, it is waited for.
TEST_F(BackgroundTest, ALoadOnItsOwnThreadHandsOverTheBackgroundOrTheError) {
    const auto path = put("flat.png", solid(64, 36, 100, 150, 200));
    BackgroundLoad loaded(BackgroundSurface(64, 36), path, 25.0f, 0.6f);
    BackgroundLoad::Result ok = loaded.take();
    EXPECT_FALSE(ok.error);
    ASSERT_TRUE(ok.background.has_picture());
    EXPECT_EQ(word_at(ok.background.surface(), 10, 10), 0xff3c5a78u);  // (60, 90, 120)

    BackgroundLoad missing(BackgroundSurface(64, 36), dir_ / "missing.jpg", 25.0f, 0.6f);
    BackgroundLoad::Result failed = missing.take();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message(),
              "Failed to open background image: " + (dir_ / "missing.jpg").string());
    EXPECT_FALSE(failed.background.has_picture());
    EXPECT_EQ(word_at(failed.background.surface(), 10, 10), kSolidWord);

    const BackgroundLoad untaken(BackgroundSurface(64, 36), path, 25.0f, 0.6f);
}

TEST(BackgroundSurface, AssignPremultipliesAndClearsWhatTheImageDoesNotCover) {
    BackgroundSurface background(3, 2);
    background.assign(solid(2, 1, 255, 128, 0, 128));
    EXPECT_EQ(word_at(background.surface(), 0, 0), 0x80804000u);
    EXPECT_EQ(word_at(background.surface(), 2, 0), 0u);
    EXPECT_EQ(word_at(background.surface(), 0, 1), 0u);
}

TEST(BackgroundSurface, ASurfaceCairoCannotMakeIsAnError) {
    const std::string message = error_of([] { BackgroundSurface(40000, 2); });
    EXPECT_EQ(message.rfind("Failed to create Cairo surface from background\n", 0), 0u) << message;
}

// --- painting ------------------------------------------------------------------------------

TEST(RenderToCairo, PaintsOverTheCurrentClipOnly) {
    BackgroundSurface background(8, 6);
    SurfacePtr frame = new_argb32_surface(8, 6);
    cairo_t* cr = cairo_create(frame.get());
    cairo_rectangle(cr, 2, 1, 3, 2);
    cairo_clip(cr);
    render_to_cairo(cr, background);
    cairo_destroy(cr);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
            EXPECT_EQ(word_at(frame.get(), x, y), inside ? kSolidWord : 0u) << x << "," << y;
        }
    }
}

// Without a picture the frames paint the colour as a fill: the pixels must be the filled
// surface's, over whatever the frame held, whole or faded in as the fade does.
TEST(RenderToCairo, TheSolidColourPaintsAsTheFilledSurfaceDoes) {
    BackgroundSurface unwritten(9, 5);
    BackgroundSurface pictured(9, 5);
    pictured.assign(solid(9, 5, 30, 30, 40, 255));
    ASSERT_FALSE(unwritten.has_picture());
    ASSERT_TRUE(pictured.has_picture());
    for (const double alpha : {1.0, 0.75, 0.2}) {
        SCOPED_TRACE(alpha);
        auto paint = [&](const BackgroundSurface& background) {
            SurfacePtr frame = new_argb32_surface(9, 5);
            cairo_t* cr = cairo_create(frame.get());
            cairo_set_source_rgba(cr, 0.9, 0.1, 0.4, 0.6);
            cairo_paint(cr);
            cairo_push_group(cr);
            render_to_cairo(cr, background);
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, alpha);
            cairo_destroy(cr);
            return frame;
        };
        const SurfacePtr filled = paint(unwritten), copied = paint(pictured);
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 9; ++x) {
                ASSERT_EQ(word_at(filled.get(), x, y), word_at(copied.get(), x, y))
                    << x << "," << y;
            }
        }
    }
}

// Damage-driven frames repaint the background of a rectangle only: every pixel must come out
// as the whole frame's paint gives it, whatever rectangle it is painted in, straight into the
// frame or through cairo (a group, a picture with alpha).
TEST_F(BackgroundTest, ThePaintOfARegionEqualsTheWholeFramePaintThere) {
    constexpr int kW = 643, kH = 361;
    const auto opaque = put("opaque.jpg", make_image(900, 500, photo(900, 500)), "jpeg");
    const auto alpha = put(
        "alpha.png", make_image(300, 200, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
            photo(300, 200)(x, y, p);
            p[3] = std::uint8_t(60 + (x + y) % 190);
        }));
    const std::vector<std::array<int, 4>> rects = {
        {0, 0, kW, kH},         {1, 1, 2, 19},       {311, 170, 3, 22},  {0, 0, 5, 5},
        {kW - 7, kH - 3, 7, 3}, {100, 37, 333, 101}, {-20, -20, 60, 40}, {600, 300, 100, 100}};
    for (const auto& path : {opaque, alpha}) {
        SCOPED_TRACE(path);
        BackgroundSurface background(kW, kH);
        background.load(path, 25.0f, 0.6f);
        ASSERT_NE(background.grid(), nullptr);
        const auto paint = [&](const std::array<int, 4>& r, bool group) {
            SurfacePtr frame = new_argb32_surface(kW, kH);
            cairo_t* cr = cairo_create(frame.get());
            cairo_set_source_rgba(cr, 0.9, 0.1, 0.4, 0.6);  // what the frame held before
            cairo_paint(cr);
            cairo_rectangle(cr, r[0], r[1], r[2], r[3]);
            cairo_clip(cr);
            if (group) cairo_push_group(cr);
            render_to_cairo(cr, background);
            if (group) {
                cairo_pop_group_to_source(cr);
                cairo_paint(cr);
            }
            cairo_destroy(cr);
            return frame;
        };
        const SurfacePtr whole = paint(rects.front(), false);
        if (background.grid()->opaque) {
            // Painted opaque over anything: the background's own pixels.
            EXPECT_EQ(word_at(background.surface(), 320, 180), word_at(whole.get(), 320, 180));
        }
        for (const auto& r : rects) {
            for (const bool group : {false, true}) {
                SCOPED_TRACE(std::to_string(r[0]) + "," + std::to_string(r[1]) + " " +
                             std::to_string(r[2]) + "x" + std::to_string(r[3]) +
                             (group ? " through a group" : ""));
                const SurfacePtr part = paint(r, group);
                const SurfacePtr untouched = paint({0, 0, 0, 0}, false);
                long long wrong = 0;
                for (int y = 0; y < kH; ++y) {
                    for (int x = 0; x < kW; ++x) {
                        const bool inside =
                            x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3];
                        const auto want = word_at((inside ? whole : untouched).get(), x, y);
                        wrong += word_at(part.get(), x, y) != want;
                    }
                }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

TEST(RenderToCairo, AFailedPaintIsAnError) {
    BackgroundSurface background(4, 4);
    SurfacePtr frame = new_argb32_surface(4, 4);
    cairo_t* cr = cairo_create(frame.get());
    cairo_restore(cr);  // unbalanced: the context is now in an error state
    const std::string message = error_of([&] { render_to_cairo(cr, background); });
    cairo_destroy(cr);
    EXPECT_EQ(message.rfind("Failed to paint background\n", 0), 0u) << message;
}

}  // namespace
}  // namespace kelpdm::greeter
