/*
 * Tests the fade: `fade_alpha` falls from 1 to 0 on the curve (1 − t/d)², `Fade` pairs a start
 * time with a duration, and `fade_duration` saturates huge configured values. The tests also cover
 * `render_with_fade`, which draws the widgets through a callback into a group and paints it at
 * `alpha` over what the frame already holds. Pixel checks on a blue-painted 40×40 Frame confirm
 * the compositing. Further checks: nothing is drawn at alpha ≤ 0 or NaN, the context state comes
 * back unchanged, and errors propagate with the group popped. A layered version takes a span of
 * draw callbacks and must give the same picture as one frame-sized group.
 */
#include "transition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <kelpdm/error.hpp>

namespace kelpdm::greeter {
namespace {

using std::chrono::milliseconds;

// --- alpha over time ---

struct AlphaCase {
    // Time since the fade began, the fade's length, and the alpha expected at that point.
    std::int64_t elapsed_ms;
    std::int64_t duration_ms;
    double alpha;
};

class FadeAlpha : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(FadeAlpha, EasesOut) {
    const auto& c = GetParam();
    EXPECT_NEAR(fade_alpha(milliseconds(c.elapsed_ms), milliseconds(c.duration_ms)), c.alpha, 1e-12)
        << c.elapsed_ms << " of " << c.duration_ms;
}

// Worked values: 100/200 → (1 − 0.5)² = 0.25, 50/200 → 0.75² = 0.5625, 16/200 → 0.92² = 0.8464. At
// or past the duration, and for a zero duration, the alpha is 0.
INSTANTIATE_TEST_SUITE_P(Times, FadeAlpha,
                         ::testing::Values(AlphaCase{0, 200, 1.0}, AlphaCase{100, 200, 0.25},
                                           AlphaCase{50, 200, 0.5625}, AlphaCase{150, 200, 0.0625},
                                           AlphaCase{16, 200, 0.8464},
                                           AlphaCase{199, 200, 0.000025}, AlphaCase{200, 200, 0.0},
                                           AlphaCase{250, 200, 0.0}, AlphaCase{500, 1000, 0.25},
                                           AlphaCase{0, 0, 0.0}, AlphaCase{5, 0, 0.0}));

// Each millisecond must give a strictly lower alpha, so no two frames of the fade look the same.
TEST(FadeAlpha, FallsMonotonically) {
    double previous = 1.0;
    for (int ms = 1; ms <= 200; ++ms) {
        double alpha = fade_alpha(milliseconds(ms), milliseconds(200));
        EXPECT_LT(alpha, previous) << ms;
        previous = alpha;
    }
}

// A fade counts as complete once the elapsed time reaches its duration, not one millisecond later.
TEST(Fade, CompletesAtItsDuration) {
    FadeClock::time_point start{};
    Fade fade{start, milliseconds(200)};
    EXPECT_FALSE(fade.complete(start));
    EXPECT_FALSE(fade.complete(start + milliseconds(199)));
    EXPECT_TRUE(fade.complete(start + milliseconds(200)));
    EXPECT_DOUBLE_EQ(fade.alpha(start + milliseconds(100)), 0.25);
    EXPECT_DOUBLE_EQ(fade.alpha(start + milliseconds(300)), 0.0);
}

TEST(Fade, ZeroDurationIsCompleteAtOnce) {
    FadeClock::time_point start = FadeClock::now();
    Fade fade{start, milliseconds(0)};
    EXPECT_TRUE(fade.complete(start));
}

TEST(Fade, DurationsBeyondTheClockSaturateInsteadOfWrapping) {
    // 10^13 ms no longer fits the clock's nanoseconds; the largest configured value not even
    // the milliseconds' signed count.
    const FadeClock::time_point start = FadeClock::now();
    // Small values pass through unchanged; the largest unsigned value caps at milliseconds::max().
    EXPECT_EQ(fade_duration(200), milliseconds(200));
    EXPECT_EQ(fade_duration(std::numeric_limits<std::uint64_t>::max()), milliseconds::max());
    for (const std::uint64_t ms :
         {std::uint64_t(10'000'000'000'000), std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(ms);
        const Fade fade{start, fade_duration(ms)};
        // If the duration wrapped around, it could become short or negative and the fade would end
        // at once. Saturated, it is still running after a year, and barely started after 16 ms.
        EXPECT_FALSE(fade.complete(start + milliseconds(16)));
        EXPECT_FALSE(fade.complete(start + std::chrono::hours(24 * 365)));
        EXPECT_GT(fade.alpha(start + milliseconds(16)), 0.999);
    }
}

// --- drawing through the fade, checked by pixels ---

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// Width and height of every test frame in pixels.
constexpr int kSize = 40;

// A frame with an opaque "wallpaper" already painted, as the event loop leaves it.
struct Frame {
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface{
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize)};
    std::unique_ptr<cairo_t, ContextDeleter> cr{cairo_create(surface.get())};

    // Paints the whole frame opaque blue, so any faded widget shows as a mix with blue.
    Frame() {
        cairo_set_source_rgb(cr.get(), 0.0, 0.0, 1.0);
        cairo_paint(cr.get());
    }

    struct Pixel {
        int a, r, g, b;
    };
    // Flushes pending drawing, then reads the 32-bit ARGB32 word at row y (by stride) and column
    // x. Shifting the native-endian word splits it into channels. The checks here only use opaque
    // pixels, where premultiplication does not change the values.
    Pixel at(int x, int y) {
        cairo_surface_flush(surface.get());
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        std::uint32_t p;
        std::memcpy(&p, data + y * cairo_image_surface_get_stride(surface.get()) + x * 4, 4);
        return {int(p >> 24), int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
    }
};

// Two overlapping widgets: a white "button" on the left half and, over part of it, an opaque
// red "tooltip".
void draw_widgets(cairo_t* cr) {
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_rectangle(cr, 0, 0, 20, 40);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
    cairo_rectangle(cr, 10, 10, 20, 10);
    cairo_fill(cr);
}

// Allows one step of difference, for rounding in cairo's blending.
bool near(int actual, int expected) {
    return std::abs(actual - expected) <= 1;
}

// At alpha 1 the two buffers must match byte for byte, not just look the same.
TEST(RenderWithFade, FullAlphaDrawsExactlyWhatTheWidgetsDraw) {
    Frame faded, direct;
    render_with_fade(faded.cr.get(), 1.0, draw_widgets);
    draw_widgets(direct.cr.get());
    cairo_surface_flush(faded.surface.get());
    cairo_surface_flush(direct.surface.get());
    int bytes = cairo_image_surface_get_stride(faded.surface.get()) * kSize;
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(faded.surface.get()),
                          cairo_image_surface_get_data(direct.surface.get()), bytes),
              0);
    EXPECT_EQ(cairo_status(faded.cr.get()), CAIRO_STATUS_SUCCESS);
}

// An alpha above 1 is drawn as if it were 1: pure white, with no blue mixed in.
TEST(RenderWithFade, AlphaAboveOneDrawsDirectly) {
    Frame frame;
    render_with_fade(frame.cr.get(), 3.0, draw_widgets);
    auto p = frame.at(5, 5);
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 255);
    EXPECT_EQ(p.b, 255);
}

// White over blue at 0.25: 0.25·255 ≈ 64 for red and green, and blue stays 255.
TEST(RenderWithFade, QuarterAlphaAtHalfTheDefaultDuration) {
    Frame frame;
    double alpha = fade_alpha(milliseconds(100), milliseconds(200));
    render_with_fade(frame.cr.get(), alpha, draw_widgets);
    // White over blue at 0.25: r and g a quarter, b full.
    auto button = frame.at(5, 5);
    EXPECT_EQ(button.a, 255);
    EXPECT_TRUE(near(button.r, 64)) << button.r;
    EXPECT_TRUE(near(button.g, 64)) << button.g;
    EXPECT_EQ(button.b, 255);
    // Where the tooltip covers the button, only the tooltip fades in: no white shows through.
    auto tooltip = frame.at(15, 15);
    // Red over blue at 0.25: red ≈ 64, blue 0.75·255 ≈ 191. Green 0 shows that the white beneath
    // the tooltip was replaced inside the group before fading.
    EXPECT_TRUE(near(tooltip.r, 64)) << tooltip.r;
    EXPECT_EQ(tooltip.g, 0);
    EXPECT_TRUE(near(tooltip.b, 191)) << tooltip.b;
    // Outside every widget the wallpaper stays at full strength.
    auto wallpaper = frame.at(35, 35);
    EXPECT_EQ(wallpaper.r, 0);
    EXPECT_EQ(wallpaper.g, 0);
    EXPECT_EQ(wallpaper.b, 255);
    EXPECT_EQ(cairo_status(frame.cr.get()), CAIRO_STATUS_SUCCESS);
}

// For 0, negative and NaN alphas the callback must not run at all. Sampling every 7 px finds only
// the blue wallpaper.
TEST(RenderWithFade, NothingIsDrawnAtZeroBelowZeroOrNaN) {
    for (double alpha : {0.0, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
        Frame frame;
        bool called = false;
        render_with_fade(frame.cr.get(), alpha, [&](cairo_t* cr) {
            called = true;
            draw_widgets(cr);
        });
        EXPECT_FALSE(called) << alpha;
        for (int y = 0; y < kSize; y += 7) {
            for (int x = 0; x < kSize; x += 7) {
                auto p = frame.at(x, y);
                EXPECT_EQ(p.r, 0);
                EXPECT_EQ(p.b, 255);
            }
        }
    }
}

// A translation set before the call must still hold afterwards, the source must be a solid colour
// again, and drawing must go to the frame's own surface.
TEST(RenderWithFade, LeavesTheContextsStateAsItFoundIt) {
    Frame frame;
    cairo_translate(frame.cr.get(), 3, 4);
    render_with_fade(frame.cr.get(), 0.5, draw_widgets);
    double x = 0, y = 0;
    cairo_user_to_device(frame.cr.get(), &x, &y);
    EXPECT_DOUBLE_EQ(x, 3);
    EXPECT_DOUBLE_EQ(y, 4);
    // The group's surface is no longer the source.
    EXPECT_EQ(cairo_pattern_get_type(cairo_get_source(frame.cr.get())), CAIRO_PATTERN_TYPE_SOLID);
    EXPECT_EQ(cairo_get_group_target(frame.cr.get()), frame.surface.get());
}

// At both alphas the thrown Error reaches the caller, and the context's target is back on the
// frame surface, so no group is left pushed.
TEST(RenderWithFade, WidgetErrorIsPassedUpAndTheGroupPopped) {
    for (double alpha : {1.0, 0.5}) {
        Frame frame;
        EXPECT_THROW(render_with_fade(frame.cr.get(), alpha,
                                      [](cairo_t* cr) {
                                          draw_widgets(cr);
                                          throw Error("Failed to fill");
                                      }),
                     Error);
        EXPECT_EQ(cairo_get_group_target(frame.cr.get()), frame.surface.get()) << alpha;
    }
}

// cairo_restore with no matching save puts the context into an error state. The final composite
// then fails, and that failure must surface as an Error with this message.
TEST(RenderWithFade, FailedCompositeIsAnError) {
    Frame frame;
    try {
        render_with_fade(frame.cr.get(), 0.5, [](cairo_t* cr) {
            // Puts the context into an error state the way a failed drawing call would.
            cairo_restore(cr);
        });
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to paint the fading widgets");
    }
}

// --- widgets given as layers: one group per cluster of touching layers ---

void draw_rect(cairo_t* cr, double r, double g, double b, double x, double y, double w, double h) {
    // Fills one solid rectangle; the layer lambdas below are built from it.
    cairo_set_source_rgb(cr, r, g, b);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// Four layers: the button and its tooltip meet (one cluster), a third layer stands apart, a
// fourth draws nothing; a translation proves the areas are found in device space.
std::vector<DrawWidgets> layered_widgets() {
    return {
        [](cairo_t* cr) { draw_rect(cr, 1, 1, 1, 0, 0, 20, 40); },
        [](cairo_t* cr) { draw_rect(cr, 0, 1, 0, 30, 30, 6, 6); },
        [](cairo_t*) {},
        [](cairo_t* cr) { draw_rect(cr, 1, 0, 0, 10, 10, 20, 10); },
    };
}

// Runs every layer on one context, to draw the same picture as a single group.
void draw_all(cairo_t* cr) {
    for (const auto& layer : layered_widgets()) layer(cr);
}

// Both frames get the same translation (2, 1), and every pixel must match exactly at each alpha,
// down to 0.01.
TEST(RenderWithFadeLayers, SamePictureAsOneFrameSizedGroup) {
    for (double alpha : {1.0, 0.6, 0.25, 0.01}) {
        Frame layered, single;
        cairo_translate(layered.cr.get(), 2, 1);
        cairo_translate(single.cr.get(), 2, 1);
        auto layers = layered_widgets();
        render_with_fade(layered.cr.get(), alpha, std::span<const DrawWidgets>(layers));
        render_with_fade(single.cr.get(), alpha, draw_all);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                auto a = layered.at(x, y);
                auto b = single.at(x, y);
                ASSERT_TRUE(a.a == b.a && a.r == b.r && a.g == b.g && a.b == b.b)
                    << "alpha " << alpha << " at " << x << "," << y;
            }
        }
    }
}

TEST(RenderWithFadeLayers, TouchingLayersFadeAsOnePicture) {
    Frame frame;
    auto layers = layered_widgets();
    // The red and white layers overlap, so they must fade as one picture. Green 0 at (15, 15)
    // shows that no white shows through the red.
    render_with_fade(frame.cr.get(), 0.25, std::span<const DrawWidgets>(layers));
    auto tooltip = frame.at(15, 15);  // red over white: no white may show through
    EXPECT_EQ(tooltip.g, 0);
    EXPECT_TRUE(near(tooltip.r, 64)) << tooltip.r;
    // Green over blue at 0.25: green ≈ 64, faded on its own.
    auto apart = frame.at(32, 32);
    EXPECT_TRUE(near(apart.g, 64)) << apart.g;
}

// The second layer throws after the first has drawn. At both alphas the Error must reach the
// caller with no group left pushed. Alpha 0 must skip every layer.
TEST(RenderWithFadeLayers, ErrorsPassUpAndLeaveTheContextBalanced) {
    std::vector<DrawWidgets> layers = {
        [](cairo_t* cr) { draw_rect(cr, 1, 1, 1, 0, 0, 5, 5); },
        [](cairo_t*) { throw Error("Failed to fill"); },
    };
    for (double alpha : {1.0, 0.5}) {
        Frame frame;
        EXPECT_THROW(render_with_fade(frame.cr.get(), alpha, std::span<const DrawWidgets>(layers)),
                     Error);
        EXPECT_EQ(cairo_get_group_target(frame.cr.get()), frame.surface.get()) << alpha;
    }
    Frame frame;
    bool called = false;
    std::vector<DrawWidgets> counted = {[&](cairo_t*) { called = true; }};
    render_with_fade(frame.cr.get(), 0.0, std::span<const DrawWidgets>(counted));
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kelpdm::greeter
