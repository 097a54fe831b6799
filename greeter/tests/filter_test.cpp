/*
 * Checks the greeter's picture filters: cropping, Lanczos-3 resizing of whole pictures and of
 * windows into a scaled picture, a separable Gaussian blur, and the hand-over to premultiplied
 * Cairo surfaces, including the centred square avatar. Inputs are built with the fixtures'
 * make_image, solid and pattern. Outputs are compared with max_difference or read back as 32-bit
 * words with word_at. Many checks demand a difference of 0, so changes to rounding or clamping in
 * the filters show up here.
 */
#include "filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image_fixtures.hpp"
#include "kelpdm/error.hpp"

namespace kelpdm::greeter {
namespace {

using namespace fixtures;

// --- crop --------------------------------------------------------------------------------

TEST(Crop, CutsTheRectangleAndClipsAtTheEdges) {
    const RgbaImage image = pattern(6, 4);
    // A 3x2 rectangle from (2, 1): the new (0, 0) is the old (2, 1) and the new (2, 1) is the old
    // (4, 2).
    const RgbaImage inner = crop(image, 2, 1, 3, 2);
    ASSERT_EQ(inner.width, 3u);
    ASSERT_EQ(inner.height, 2u);
    EXPECT_EQ(std::memcmp(inner.pixel(0, 0), image.pixel(2, 1), 4), 0);
    EXPECT_EQ(std::memcmp(inner.pixel(2, 1), image.pixel(4, 2), 4), 0);

    // From (4, 3), a 6x4 picture has only columns 4 and 5 and row 3 left, so the 10x10 request is
    // clipped to 2x1.
    const RgbaImage clipped = crop(image, 4, 3, 10, 10);
    EXPECT_EQ(clipped.width, 2u);
    EXPECT_EQ(clipped.height, 1u);
    // Starting at x 6, the width itself, leaves nothing.
    EXPECT_TRUE(crop(image, 6, 0, 1, 1).empty());
}

// --- resampling --------------------------------------------------------------------------

TEST(Resize, ConstantPicturesStayConstant) {
    // A flat colour must come out exact whether shrunk, enlarged, cut to 1x1 or scaled on one axis
    // only, which holds only if each output's weights sum to one.
    const RgbaImage image = solid(37, 23, 12, 200, 99, 255);
    for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {18, 11}, {128, 128}, {1, 1}, {37, 5}, {100, 23}, {3, 200}}) {
        const RgbaImage out = resize_lanczos3(image, w, h);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        EXPECT_EQ(max_difference(out, solid(w, h, 12, 200, 99, 255)), 0) << w << "x" << h;
    }
}

TEST(Resize, StrongReductionsKeepColoursAndSides) {
    // Shrunk 300 times in height: the path that filters rows before columns.
    const RgbaImage image =
        make_image(1100, 1200, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
            p[0] = x < 550 ? 255 : 0;
            p[1] = 40;
            p[2] = x < 550 ? 0 : 255;
            p[3] = 255;
        });
    // 1100x1200 to 8x4 shrinks 137.5 times across and 300 times down.
    const RgbaImage out = resize_lanczos3(image, 8, 4);
    // Columns 0 and 7 lie far from the colour change at x 550, so they must be the pure left and
    // right colours with green kept at 40.
    for (std::uint32_t y = 0; y < 4; ++y) {
        EXPECT_EQ(std::vector<std::uint8_t>(out.pixel(0, y), out.pixel(0, y) + 4),
                  (std::vector<std::uint8_t>{255, 40, 0, 255}));
        EXPECT_EQ(std::vector<std::uint8_t>(out.pixel(7, y), out.pixel(7, y) + 4),
                  (std::vector<std::uint8_t>{0, 40, 255, 255}));
    }
}

TEST(Resize, AWindowIsTheSameAsResizingAllAndCropping) {
    const RgbaImage image =
        make_image(50, 25, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
            p[0] = std::uint8_t(x * 5);
            p[1] = std::uint8_t(y * 10);
            p[2] = std::uint8_t((x * 7 + y * 13) & 0xff);
            p[3] = std::uint8_t(128 + (x & 0x7f));
        });
    struct Case {
        // sw and sh are the full scaled size; left, top, w and h are the window cut from it.
        std::uint32_t sw, sh, left, top, w, h;
    };
    // Enlarged, shrunk, same size (a plain cut), and a window reaching past the edge.
    for (const Case& c : {Case{108, 54, 6, 0, 96, 54}, Case{20, 10, 3, 2, 14, 7},
                          Case{50, 25, 10, 5, 30, 15}, Case{60, 30, 50, 20, 40, 40}}) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
        const RgbaImage expected =
            crop(resize_lanczos3(image, c.sw, c.sh), c.left, c.top, c.w, c.h);
        const RgbaImage window = resize_lanczos3_window(image, c.sw, c.sh, c.left, c.top, c.w, c.h);
        ASSERT_EQ(window.width, expected.width);
        ASSERT_EQ(window.height, expected.height);
        // Zero difference: the window must compute the very same pixels, not an approximation of
        // them.
        EXPECT_EQ(max_difference(window, expected), 0);
    }
}

TEST(Resize, StraightFromRgbRowsIsTheSameAsFromTheirRgbaCopy) {
    // Opaque RGB rows with padding at each row's end, as a decoder leaves them.
    const RgbaImage rgba = pattern(7, 5);
    // Each row takes 26 bytes: 21 of pixel data and 5 of padding, filled with 0xee that must not
    // reach the result.
    const std::size_t stride = 7 * 3 + 5;
    std::vector<std::uint8_t> rgb(stride * 5, 0xee);
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 7; ++x)
            std::memcpy(&rgb[y * stride + x * 3], rgba.pixel(x, y), 3);
    }
    // Width 7, height 5 and three channels over the padded buffer, so the resampler must step
    // through the rows by stride.
    const PixelRows rows{rgb.data(), stride, 7, 5, 3};
    EXPECT_EQ(max_difference(resize_lanczos3_window(rows, 15, 9, 2, 1, 12, 8),
                             resize_lanczos3_window(rgba, 15, 9, 2, 1, 12, 8)),
              0);
}

TEST(Resize, SameSizeIsACopy) {
    const RgbaImage image = pattern(6, 4);
    // The same size must give back the input's bytes unchanged.
    EXPECT_EQ(resize_lanczos3(image, 6, 4).pixels, image.pixels);
}

TEST(Resize, RingingIsClampedToTheByteRange) {
    // A hard black-white edge makes Lanczos overshoot on both sides.
    const RgbaImage edge = make_image(20, 4, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
        const std::uint8_t v = x < 10 ? 0 : 255;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    });
    // Enlarges 20 columns to 57; row 2 is checked.
    const RgbaImage up = resize_lanczos3(edge, 57, 4);
    bool saw_black = false;
    bool saw_white = false;
    for (std::uint32_t x = 0; x < up.width; ++x) {
        const std::uint8_t* p = up.pixel(x, 2);
        saw_black |= p[0] == 0;
        saw_white |= p[0] == 255;
        EXPECT_EQ(p[3], 255);
        if (x > 0) {
            // No pixel may fall more than 30 below its left neighbour, so the rise from black to
            // white carries no deep dip.
            EXPECT_GE(int(p[0]) + 30, int(up.pixel(x - 1, 2)[0])) << x;  // no wild swings
        }
    }
    // Reaching both 0 and 255 shows the overshoot was held at the ends of the byte range.
    EXPECT_TRUE(saw_black);
    EXPECT_TRUE(saw_white);
}

TEST(Resize, ShrinkingAveragesFineDetail) {
    // One-pixel stripes halved are grey, not aliased stripes.
    const RgbaImage stripes =
        make_image(64, 64, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
            const std::uint8_t v = x % 2 ? 255 : 0;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        });
    // 64 to 16 is a quarter across. Alternating 0 and 255 average about 127.5, checked within 3
    // and away from the two columns at each side.
    const RgbaImage half = resize_lanczos3(stripes, 16, 16);
    for (std::uint32_t x = 2; x < 14; ++x) EXPECT_NEAR(half.pixel(x, 8)[0], 128, 3) << x;
}

TEST(Resize, TransparentPixelsLendNoColour) {
    // Opaque red beside fully transparent green: the green must not bleed into the blend.
    const RgbaImage image = make_image(16, 8, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
        const bool red = x < 8;
        p[0] = red ? 255 : 0;
        p[1] = red ? 0 : 255;
        p[2] = 0;
        p[3] = red ? 255 : 0;
    });
    // Any output pixel with some alpha must be nearly pure red, so the green under alpha 0 may add
    // no colour to the blend.
    const RgbaImage out = resize_lanczos3(image, 5, 3);
    for (std::uint32_t x = 0; x < out.width; ++x) {
        const std::uint8_t* p = out.pixel(x, 1);
        if (p[3] > 0) {
            EXPECT_GE(p[0], 250) << x;
            EXPECT_LE(p[1], 2) << x;
        }
    }
}

// --- blur --------------------------------------------------------------------------------

TEST(Blur, ConstantPicturesStayConstant) {
    // Sigma 200 is far wider than the 50x30 picture, so the clamped edges supply most samples; a
    // flat colour must still come out exact.
    const RgbaImage image = solid(50, 30, 90, 180, 30, 255);
    for (float sigma : {0.5f, 1.0f, 3.0f, 25.0f, 200.0f}) {
        EXPECT_EQ(max_difference(gaussian_blur(image, sigma), image), 0) << sigma;
    }
}

// One white pixel at (side / 2, side / 2) on opaque black, which is (20, 20) for side 41.
RgbaImage point(std::uint32_t side) {
    return make_image(side, side, [side](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const std::uint8_t v = x == side / 2 && y == side / 2 ? 255 : 0;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    });
}

TEST(Blur, APointSpreadsSymmetrically) {
    const std::uint32_t side = 41;
    const std::uint32_t c = side / 2;
    // Bright enough that the spread survives rounding to bytes.
    RgbaImage bright = point(side);
    const float sigma = 1.5f;
    const RgbaImage out = gaussian_blur(bright, sigma);
    const int centre = out.pixel(c, c)[0];
    EXPECT_GT(centre, 0);
    // Checks a 4x4 quarter around the centre against its mirror images in both axes and across the
    // diagonal, and that no value exceeds the centre.
    for (std::uint32_t d = 0; d <= 3; ++d) {
        for (std::uint32_t e = 0; e <= 3; ++e) {
            const int v = out.pixel(c + d, c + e)[0];
            EXPECT_EQ(out.pixel(c - d, c + e)[0], v);
            EXPECT_EQ(out.pixel(c + d, c - e)[0], v);
            EXPECT_EQ(out.pixel(c - d, c - e)[0], v);
            EXPECT_EQ(out.pixel(c + e, c + d)[0], v);
            EXPECT_LE(v, centre);
        }
    }
    // The expected peak of a sampled, normalised Gaussian.
    double sum = 0;
    for (int k = -3; k <= 3; ++k) sum += std::exp(-k * k / (2.0 * sigma * sigma));
    // The blur is separable, so the centre keeps 1/sum of the point in each pass. With sigma 1.5
    // the kernel runs to k = 3 and sum is about 3.69, giving 255 / 13.65, about 18.7.
    EXPECT_NEAR(centre, 255.0 / (sum * sum), 1.0);
    EXPECT_GT(out.pixel(c + 1, c)[0], out.pixel(c + 2, c)[0]);
}

TEST(Blur, ReachesTwoSigmaAndNoFurther) {
    const std::uint32_t c = 20;
    // Sigma 2 gives a kernel reaching four pixels each way.
    const RgbaImage out = gaussian_blur(point(41), 2.0f);
    // exp(-16/8) / sum * 255 is about 13 at four pixels; five pixels are outside the kernel.
    EXPECT_GT(out.pixel(c + 4, c)[0], 0);
    EXPECT_EQ(out.pixel(c + 5, c)[0], 0);
    EXPECT_EQ(out.pixel(c, c - 5)[0], 0);
}

TEST(Blur, NonPositiveSigmaMeansOne) {
    const RgbaImage image = point(21);
    const RgbaImage one = gaussian_blur(image, 1.0f);
    // The blurred point differs from the point, so the two equalities below are not trivially met.
    EXPECT_NE(one.pixels, image.pixels);
    EXPECT_EQ(gaussian_blur(image, 0.0f).pixels, one.pixels);
    EXPECT_EQ(gaussian_blur(image, -4.0f).pixels, one.pixels);
}

TEST(Blur, EdgesClamp) {
    // A white first column: with clamping the edge stays the brightest column.
    const RgbaImage image = make_image(30, 10, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
        const std::uint8_t v = x == 0 ? 255 : 0;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    });
    const RgbaImage out = gaussian_blur(image, 2.0f);
    // Clamping repeats column 0 beyond the left edge, so brightness falls off steadily from it.
    EXPECT_GT(out.pixel(0, 5)[0], out.pixel(1, 5)[0]);
    EXPECT_GT(out.pixel(1, 5)[0], out.pixel(2, 5)[0]);
    // Rows are all alike, so the column pass changes nothing.
    EXPECT_EQ(std::memcmp(out.pixel(0, 0), out.pixel(0, 9), 4 * 30), 0);
}

// --- cairo hand-over ---------------------------------------------------------------------

TEST(CairoSurface, IsPremultipliedArgb32) {
    // Two pixels of straight colour (255, 128, 0): the first opaque, the second at alpha 128.
    const RgbaImage image = make_image(2, 1, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
        p[0] = 255;
        p[1] = 128;
        p[2] = 0;
        p[3] = x == 0 ? 255 : 128;
    });
    SurfacePtr surface = to_cairo_surface(image);
    ASSERT_EQ(cairo_image_surface_get_format(surface.get()), CAIRO_FORMAT_ARGB32);
    // Cairo's ARGB32 word holds alpha in the top byte, then red, green and blue.
    EXPECT_EQ(word_at(surface.get(), 0, 0), 0xffff8000u);
    // Premultiplied at alpha 128, red 255 becomes 0x80 and green 128 becomes 0x40 (128 * 128 / 255
    // is about 64), giving 0x80804000.
    EXPECT_EQ(word_at(surface.get(), 1, 0), 0x80804000u);
}

struct SquareCase {
    std::uint32_t w;
    std::uint32_t h;
    // For a wide picture this is (w - h) / 2. That is 50 for 300x200 and, rounded down, also for
    // 301x200; it is 0 for a square.
    std::uint32_t keep_from;  // first kept column (or row)
};

TEST(SquareAvatar, TakesTheCentredSquare) {
    for (const SquareCase& c : {SquareCase{300, 200, 50}, SquareCase{301, 200, 50},
                                SquareCase{200, 300, 50}, SquareCase{128, 128, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(c.w) + "x" + ::testing::PrintToString(c.h));
        const std::uint32_t side = std::min(c.w, c.h);
        const bool wide = c.w >= c.h;
        // Blue inside the kept square, red before it, green after it.
        const RgbaImage image =
            make_image(c.w, c.h, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
                const std::uint32_t along = wide ? x : y;
                const bool before = along < c.keep_from;
                const bool after = along >= c.keep_from + side;
                p[0] = before ? 255 : 0;
                p[1] = after ? 255 : 0;
                p[2] = !before && !after ? 255 : 0;
                p[3] = 255;
            });
        // Each case is cut to its centred square and scaled to 128: shrunk from 200, or kept at
        // 128.
        SurfacePtr surface = square_avatar_surface(image, 128);
        ASSERT_EQ(cairo_image_surface_get_width(surface.get()), 128);
        ASSERT_EQ(cairo_image_surface_get_height(surface.get()), 128);
        // Samples along the middle row and column, from the first pixel and every seventh after
        // it, plus the far corner, must be opaque pure blue. This shows that no red or green from
        // outside the square leaks in, even at the edges.
        for (int i = 0; i < 128; i += 7) {
            EXPECT_EQ(word_at(surface.get(), i, 64), 0xff0000ffu) << i;
            EXPECT_EQ(word_at(surface.get(), 64, i), 0xff0000ffu) << i;
        }
        EXPECT_EQ(word_at(surface.get(), 127, 127), 0xff0000ffu);
    }
}

TEST(SquareAvatar, ColourNeverExceedsAlpha) {
    // A checkerboard of 3-pixel cells, opaque white and fully transparent, enlarged from 90 to 128
    // so the resampler overshoots near every cell edge.
    const RgbaImage image =
        make_image(90, 90, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
            const bool on = (x / 3 + y / 3) % 2 == 0;
            p[0] = p[1] = p[2] = on ? 255 : 0;
            p[3] = on ? 255 : 0;
        });
    SurfacePtr surface = square_avatar_surface(image, 128);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            // In premultiplied ARGB no colour channel may exceed alpha; each channel is shifted
            // out of the word and compared.
            const std::uint32_t w = word_at(surface.get(), x, y);
            const std::uint32_t a = w >> 24;
            ASSERT_LE((w >> 16) & 0xff, a);
            ASSERT_LE((w >> 8) & 0xff, a);
            ASSERT_LE(w & 0xff, a);
        }
    }
}

}  // namespace
}  // namespace kelpdm::greeter
