#include "text_context.hpp"

#include <pango/pangocairo.h>

#include <system_error>
#include <utility>

namespace kelpdm::greeter {

std::vector<FontUse> first_frame_fonts(const std::string& family, int normal_points,
                                       int title_points, int initials_points) {
    // Labels and names (11), the session selector (13), the fields (normal), the title and the
    // button (bold); messages (12) come with the first error.
    return {
        {family, 11, FontWeight::Normal},           {family, 13, FontWeight::Normal},
        {family, normal_points, FontWeight::Normal}, {family, title_points, FontWeight::Bold},
        {family, normal_points, FontWeight::Bold},   {"Sans", initials_points, FontWeight::Bold},
    };
}

TextContextLoader::TextContextLoader(std::vector<FontUse> fonts) : fonts_(std::move(fonts)) {
    try {
        thread_ = std::thread([this] { load(); });
    } catch (const std::system_error&) {
        // take() loads on the calling thread.
    }
}

TextContextLoader::~TextContextLoader() {
    if (thread_.joinable()) thread_.join();
}

void TextContextLoader::load() {
    // The fonts are sized and their glyphs drawn for an image surface like the frame, whose
    // font options the context then keeps: what is loaded here is what the frames find.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                          cairo_destroy);
    PangoFontMap* font_map = pango_cairo_font_map_new();
    context_.reset(pango_font_map_create_context(font_map));
    g_object_unref(font_map);  // the context holds it
    pango_cairo_update_context(cr.get(), context_.get());
    // Printable ASCII, the glyphs of the login screen's own words and of most names.
    constexpr std::string_view sample =
        " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
        "abcdefghijklmnopqrstuvwxyz{|}~";
    for (const FontUse& font : fonts_) {
        const Layout layout = make_layout(context_.get(), sample, font.family, font.points,
                                          font.weight);
        pango_cairo_show_layout(cr.get(), layout.get());
    }
}

PangoContextPtr TextContextLoader::take(cairo_t* cr) {
    if (thread_.joinable()) {
        thread_.join();
    } else if (!context_) {
        load();
    }
    PangoContextPtr context = std::move(context_);
    if (context) pango_cairo_update_context(cr, context.get());
    return context;
}

}  // namespace kelpdm::greeter
