// The screen after every kind of frame the loop sends (a full one after a change, the caret's
// blink, a fade frame) must be exactly what a full redraw of the same state gives: read back
// from a real Xvfb, pixel for pixel, over long texts that run past the panel's edge.
#include "scene.hpp"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <stdlib.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "background.hpp"
#include "config.hpp"
#include "kelpdm_test/x_server.hpp"
#include "render.hpp"
#include "theme.hpp"
#include "window.hpp"

namespace kelpdm::greeter {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};

struct Unref {
    void operator()(void* p) const noexcept { g_object_unref(p); }
};

struct Disconnect {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

Widgets login_screen() {
    std::vector<UserInfo> users{{"alice", "Alice Example", "/nonexistent/alice", {}},
                                {"bob", {}, "/nonexistent/bob", {}}};
    std::vector<SessionInfo> sessions{{"kelp", "Kelp", {}, "kelp-session.sh", "x11"}};
    Widgets w{UserList(std::move(users)), LoginForm{}, SessionSelector(std::move(sessions)), {}};
    w.place(Monitor{"screen", 0, 0, kWidth, kHeight, true});
    return w;
}

// Where the screen differs from the expected frame: the count and the bounding box.
struct Difference {
    long long pixels = 0;
    int left = kWidth, top = kHeight, right = -1, bottom = -1;

    std::string describe() const {
        std::ostringstream out;
        out << pixels << " pixels differ, within columns " << left << ".." << right << ", rows "
            << top << ".." << bottom;
        return out.str();
    }
};

class SceneOnXvfb : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_.emplace(test::XServer::xvfb(kWidth, kHeight));
        setenv("DISPLAY", server_->display().c_str(), 1);
    }
    static void TearDownTestSuite() { server_.reset(); }

    SceneOnXvfb()
        : window_(GreeterWindow::create()),
          theme_(GreeterConfig::defaults().build_theme()),
          frame_(Renderer::create(kWidth, kHeight)),
          reference_(Renderer::create(kWidth, kHeight)),
          background_(kWidth, kHeight),
          widgets_(login_screen()),
          text_(text_context()),
          scene_(frame_, background_, widgets_, theme_, text_.get()),
          full_(reference_, background_, widgets_, theme_, text_.get()) {
        observer_.reset(xcb_connect(server_->display().c_str(), nullptr));
    }

    std::unique_ptr<PangoContext, Unref> text_context() {
        cairo_t* cr = cairo_create(frame_.surface());
        std::unique_ptr<PangoContext, Unref> context(pango_cairo_create_context(cr));
        cairo_destroy(cr);
        return context;
    }

    // Sends what the scene has pending and waits until the server has carried it out.
    void show() {
        scene_.show(window_);
        std::free(xcb_get_input_focus_reply(window_.conn(), xcb_get_input_focus(window_.conn()),
                                            nullptr));
    }

    // The window's pixels against a full redraw of the current state at `alpha`.
    Difference against_full_redraw(double alpha = 1.0) {
        const PixelRect whole{0, 0, kWidth, kHeight};
        full_.draw({&whole, 1}, alpha);
        const auto expected = reference_.pixels();
        std::unique_ptr<xcb_get_image_reply_t, Free> image(
            xcb_get_image_reply(observer_.get(),
                                xcb_get_image(observer_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                              window_.window(), 0, 0, kWidth, kHeight, ~0u),
                                nullptr));
        Difference d;
        if (!image || xcb_get_image_data_length(image.get()) != kWidth * kHeight * 4) {
            d.pixels = -1;
            return d;
        }
        const std::uint8_t* shown = xcb_get_image_data(image.get());
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                std::uint32_t a, b;
                std::memcpy(&a, shown + (y * kWidth + x) * 4, 4);
                std::memcpy(&b, expected.data() + y * reference_.stride() + x * 4, 4);
                if (((a ^ b) & 0x00FFFFFFu) == 0) continue;
                ++d.pixels;
                d.left = std::min(d.left, x);
                d.right = std::max(d.right, x);
                d.top = std::min(d.top, y);
                d.bottom = std::max(d.bottom, y);
            }
        }
        return d;
    }

    void expect_full_redraw(const std::string& when, double alpha = 1.0) {
        const Difference d = against_full_redraw(alpha);
        EXPECT_EQ(d.pixels, 0) << when << ": " << d.describe();
    }

    // A change of state as the loop handles it, then frames with the caret blinking.
    void change_then_blink(const std::string& name, int blinks = 3) {
        scene_.invalidate();
        show();
        expect_full_redraw(name + ", after the change");
        for (int i = 1; i <= blinks; ++i) {
            scene_.blink();
            show();
            expect_full_redraw(name + ", after blink " + std::to_string(i) + " (caret " +
                               (widgets_.form.cursor_visible ? "shown" : "hidden") + ")");
        }
    }

    static inline std::optional<test::XServer> server_;
    GreeterWindow window_;
    Theme theme_;
    Renderer frame_;
    Renderer reference_;
    BackgroundSurface background_;
    Widgets widgets_;
    std::unique_ptr<PangoContext, Unref> text_;
    Scene scene_;
    Scene full_;
    std::unique_ptr<xcb_connection_t, Disconnect> observer_;
};

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

TEST_F(SceneOnXvfb, EveryFrameEqualsAFullRedrawOverLongTexts) {
    struct Case {
        const char* name;
        LoginField focus;
        std::string username;
        std::size_t password_chars;
        std::size_t cursor;  // in the focused field
        std::optional<std::size_t> anchor;
    };
    const Case cases[] = {
        {"a short password, caret at the end", LoginField::Password, "alice", 5, 5, {}},
        {"80 bullets, caret at the end", LoginField::Password, "alice", 80, 80, {}},
        {"80 bullets, caret in the middle past the edge",
         LoginField::Password,
         "alice",
         80,
         40,
         {}},
        {"80 bullets, caret in the middle inside the panel",
         LoginField::Password,
         "alice",
         80,
         12,
         {}},
        {"60 bullets selected from 10", LoginField::Password, "alice", 60, 60, 10},
        {"60 W, caret at the end", LoginField::Username, repeat("W", 60), 0, 60, {}},
        {"60 W, caret in the middle", LoginField::Username, repeat("W", 60), 0, 30, {}},
        {"a long name of mixed letters, caret near the end",
         LoginField::Username,
         "maximilian.alexander.wolfgang.von.und.zu.grossbeerenstrasse",
         0,
         55,
         {}},
        {"a long name, caret at 0", LoginField::Username, repeat("Wm", 30), 0, 0, {}},
    };
    for (const Case& c : cases) {
        LoginForm& form = widgets_.form;
        form.focus = c.focus;
        form.username = c.username;
        form.password = Secret(repeat("p", c.password_chars));
        form.username_cursor = c.focus == LoginField::Username ? c.cursor : utf8_length(c.username);
        form.password_cursor = c.focus == LoginField::Password ? c.cursor : 0;
        form.username_anchor = c.focus == LoginField::Username ? c.anchor : std::nullopt;
        form.password_anchor = c.focus == LoginField::Password ? c.anchor : std::nullopt;
        form.cursor_visible = true;
        change_then_blink(c.name);
    }
}

// A change that leaves the caret where it was but alters what lies beside it: a blink after it
// must not bring back the strip of the state before.
TEST_F(SceneOnXvfb, AChangeBesideTheCaretIsKeptByLaterBlinks) {
    LoginForm& form = widgets_.form;
    form.focus = LoginField::Username;
    form.username = repeat("W", 50);
    form.username_cursor = 25;
    change_then_blink("50 W, caret at 25", 2);
    form.username = repeat("W", 25) + repeat("M", 25);
    change_then_blink("the letters after the caret replaced", 3);
    form.username = repeat("W", 24) + "i" + repeat("M", 25);
    change_then_blink("the letter before the caret replaced by a narrower one", 3);
    form.focus = LoginField::Password;
    form.password = Secret(repeat("p", 70));
    form.password_cursor = 70;
    change_then_blink("the focus moved to 70 bullets", 3);
}

// With a wallpaper, kept on its grid and brought to the screen's size where a frame paints it:
// the caret's strip and the changed parts repaint the background exactly as a full redraw.
TEST_F(SceneOnXvfb, AWallpaperOnItsGridRepaintsAsAFullRedraw) {
    const char* dir = std::getenv("KELPDM_SCRATCH");
    const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/scene-wallpaper-" +
                             std::to_string(getpid()) + ".png";
    {
        GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1600, 900);
        const int stride = gdk_pixbuf_get_rowstride(picture);
        guchar* base = gdk_pixbuf_get_pixels(picture);
        for (int y = 0; y < 900; ++y) {
            for (int x = 0; x < 1600; ++x) {
                guchar* p = base + y * stride + x * 3;
                p[0] = guchar((x / 7 + y / 5) % 256);
                p[1] = guchar(((x / 40) % 2 == (y / 40) % 2) ? 230 : 20);
                p[2] = guchar((x * y) % 251);
            }
        }
        ASSERT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr));
        g_object_unref(picture);
    }
    background_.load(path, 25.0f, 0.6f);
    std::remove(path.c_str());
    ASSERT_NE(background_.grid(), nullptr);
    LoginForm& form = widgets_.form;
    form.focus = LoginField::Password;
    form.password = Secret(repeat("p", 5));
    form.password_cursor = 5;
    change_then_blink("5 bullets over the wallpaper", 3);
    form.password = Secret(repeat("p", 50));
    form.password_cursor = 50;
    change_then_blink("50 bullets", 2);
    form.focus = LoginField::Username;
    form.username = repeat("W", 40);
    form.username_cursor = 17;
    change_then_blink("the focus on 40 W, caret at 17", 3);
}

// The password's caret at every length: none, one, a few, the bullets just filling the field,
// one more (the caret on the field's right border, whose rounded corners a strip cut sideways
// out of the frame draws differently), and far more than the field holds; the change shown
// with the caret shown or hidden, so that either look is the one a blink draws. Every frame
// equals a full redraw.
TEST_F(SceneOnXvfb, TheCaretBlinksAsAFullRedrawAtEveryPasswordLength) {
    LoginForm& form = widgets_.form;
    form.focus = LoginField::Password;
    const LoginFormGeometry g = form.geometry();
    const double room = g.password_box.x + g.password_box.width - g.text_left;
    const auto bullets_width = [&](std::size_t count) {
        return text_width(text_.get(), repeat("\u2022", count), theme_.font_family,
                          theme_.font_size_normal);
    };
    // The most bullets whose text still ends inside the field's box.
    std::size_t filling = 0;
    while (bullets_width(filling + 1) <= room) ++filling;
    ASSERT_GT(filling, 3u);
    ASSERT_LT(filling, 30u);
    const std::set<std::size_t> lengths{0, 1, 3, filling, filling + 1, 30, 100};
    for (const std::size_t length : lengths) {
        for (const bool shown : {true, false}) {
            form.password = Secret(repeat("p", length));
            form.password_cursor = length;
            form.password_anchor.reset();
            form.cursor_visible = shown;
            change_then_blink(std::to_string(length) + " bullets (" + std::to_string(filling) +
                                  " fill the field), changed with the caret " +
                                  (shown ? "shown" : "hidden"),
                              4);
        }
    }
}

TEST_F(SceneOnXvfb, AnExposureAndAFadeFrameEqualAFullRedraw) {
    LoginForm& form = widgets_.form;
    form.focus = LoginField::Password;
    form.password = Secret(repeat("p", 50));
    form.password_cursor = 50;
    change_then_blink("50 bullets", 1);
    // What an exposure asks for, between two blinks.
    change_then_blink("exposed", 2);
    for (const double alpha : {0.75, 0.2}) {
        scene_.show_faded(window_, alpha);
        std::free(xcb_get_input_focus_reply(window_.conn(), xcb_get_input_focus(window_.conn()),
                                            nullptr));
        expect_full_redraw("a fade frame at " + std::to_string(alpha), alpha);
    }
}

}  // namespace
}  // namespace kelpdm::greeter
