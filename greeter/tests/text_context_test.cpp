/*
 * Checks that the Pango context handed out by TextContextLoader lays text out exactly as a context
 * created directly for the same cairo context would. The test compares resolution and font
 * options, then the pixel width and height of layouts at several sizes and weights. A second test
 * covers a loader that is destroyed without `take` being called, and one built from an empty font
 * list.
 */
#include "text_context.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>

#include "widgets/common.hpp"

namespace kelpdm::greeter {
namespace {

// Owns a 200×100 ARGB32 surface and a context drawing on it. Members are destroyed in reverse
// order, so the context goes before its surface.
struct Frame {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 100), cairo_surface_destroy};
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr{cairo_create(surface.get()),
                                                          cairo_destroy};
};

// The context taken from the loader lays texts out as one made for the frame at that moment.
TEST(TextContextLoader, LaysOutAsAContextMadeForTheFrame) {
    Frame frame;
    TextContextLoader loader(first_frame_fonts("Sans", 14, 24, 25));
    const PangoContextPtr loaded = loader.take(frame.cr.get());
    ASSERT_TRUE(loaded);
    // The reference context is made after `take`, for the same cairo context, so both share that
    // frame's target and settings.
    const PangoContextPtr made(pango_cairo_create_context(frame.cr.get()));
    EXPECT_EQ(pango_cairo_context_get_resolution(loaded.get()),
              pango_cairo_context_get_resolution(made.get()));
    EXPECT_TRUE(cairo_font_options_equal(pango_cairo_context_get_font_options(loaded.get()),
                                         pango_cairo_context_get_font_options(made.get())));
    struct Case {
        const char* text;
        int points;
        FontWeight weight;
    } cases[] = {
        {"Welcome", 24, FontWeight::Bold}, {"Password", 11, FontWeight::Normal},
        {"\u00c9mile Zola", 13, FontWeight::Normal}, {"MS", 25, FontWeight::Bold},
        {"not loaded before", 30, FontWeight::Normal},
    };
    // Each text is laid out in both contexts; any difference in size would show that the loaded
    // context differs from a fresh one.
    for (const Case& c : cases) {
        const Layout a = make_layout(loaded.get(), c.text, "Sans", c.points, c.weight);
        const Layout b = make_layout(made.get(), c.text, "Sans", c.points, c.weight);
        EXPECT_EQ(pixel_size(a.get()).width, pixel_size(b.get()).width) << c.text;
        EXPECT_EQ(pixel_size(a.get()).height, pixel_size(b.get()).height) << c.text;
    }
}

TEST(TextContextLoader, TakenRightAwayOrNeverIsFine) {
    Frame frame;
    { TextContextLoader never({{"Sans", 11, FontWeight::Normal}}); }
    TextContextLoader loader({});
    // An empty font list still has to yield a usable context.
    EXPECT_TRUE(loader.take(frame.cr.get()));
}

}  // namespace
}  // namespace kelpdm::greeter
