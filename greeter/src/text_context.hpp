// The text context that every frame lays its texts out in, made on a thread of its own while
// the window, the frame and the daemon's lists are prepared: before the first layout can be
// measured, fontconfig reads its configuration and caches and each font of the login screen is
// found, opened and sized, tens of milliseconds that need no X connection.
#pragma once

#include <pango/pango.h>

#include <cairo.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "widgets/common.hpp"

namespace kelpdm::greeter {

using PangoContextPtr = std::unique_ptr<PangoContext, GObjectUnref>;

// One font a first frame uses: a family at a size in points and a weight.
struct FontUse {
    std::string family;
    int points = 0;
    FontWeight weight = FontWeight::Normal;
};

// The fonts of the login screen's first frame in `family` (the theme's) at the theme's sizes,
// and the initials' bold Sans.
std::vector<FontUse> first_frame_fonts(const std::string& family, int normal_points,
                                       int title_points, int initials_points);

class TextContextLoader {
  public:
    // Starts loading; when no thread can be started, take() does the work itself.
    explicit TextContextLoader(std::vector<FontUse> fonts);
    TextContextLoader(const TextContextLoader&) = delete;
    TextContextLoader& operator=(const TextContextLoader&) = delete;
    ~TextContextLoader();

    // The context, as pango_cairo_create_context makes it for `cr`'s target (a font map of its
    // own, the target's font options and resolution), with those fonts loaded. Once only.
    PangoContextPtr take(cairo_t* cr);

  private:
    void load();

    std::vector<FontUse> fonts_;
    PangoContextPtr context_;
    std::thread thread_;
};

}  // namespace kelpdm::greeter
