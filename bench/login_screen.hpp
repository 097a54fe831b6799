// The login screen of the benchmarks: every widget placed as the event loop places them
// around the centre of the frame, with realistic contents.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "theme.hpp"
#include "tooltip.hpp"
#include "transition.hpp"
#include "widgets/login_form.hpp"
#include "widgets/power_buttons.hpp"
#include "widgets/session_selector.hpp"
#include "widgets/user_list.hpp"

namespace kelpdm::greeter::bench {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "kelpdm-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A 256 x 256 picture with a soft edge, so the row draws one real avatar next to initials.
inline void write_picture(const fs::path& file) {
    constexpr int side = 256;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            guchar* p = pixels + y * stride + 4 * x;
            p[0] = static_cast<guchar>(x);
            p[1] = static_cast<guchar>(y);
            p[2] = 160;
            p[3] = std::hypot(x - 128.0, y - 128.0) < 120 ? 255 : 0;
        }
    }
    fs::create_directories(file.parent_path());
    gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

inline UserInfo user(const fs::path& root, std::string name, std::optional<std::string> full_name) {
    return UserInfo{name, std::move(full_name), (root / name).string(), std::nullopt};
}

inline SessionInfo session(std::string id, std::string name) {
    return SessionInfo{std::move(id), std::move(name), std::nullopt, "/usr/bin/true", "x11"};
}

// The login screen as the event loop lays it out around the centre of a monitor covering the
// frame, with a user picked, a password typed, one power button hovered (so its tooltip shows
// too). It draws into a frame surface of its own, or into one that the caller owns.
class Screen {
  public:
    enum Part { UserRow = 1, Form = 2, Sessions = 4, Power = 8, Everything = 15 };

    explicit Screen(int frame_width = 1920, int frame_height = 1080)
        : Screen(
              Owned{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, frame_width, frame_height)}) {}
    // Draws into `frame`, which the caller keeps.
    explicit Screen(cairo_surface_t* frame) : Screen(Owned{cairo_surface_reference(frame)}) {}

  private:
    struct Owned {
        cairo_surface_t* surface;
    };
    explicit Screen(Owned owned)
        : root_(make_temp_dir()),
          surface_(owned.surface),
          text_(make_text_context(surface_)),
          users_({user(root_, "alice", "Alice Liddell"), user(root_, "bob", std::nullopt),
                  user(root_, "carol", "Carol Ann Shaw"), user(root_, "dave", "Dave")},
                 AvatarCache(UserList::avatar_size, root_ / "icons")),
          sessions_({session("gnome", "GNOME"), session("plasma", "Plasma (X11)"),
                     session("xfce", "Xfce Session")}),
          power_(PowerButtons::place(0, 0, cairo_image_surface_get_width(surface_),
                                     cairo_image_surface_get_height(surface_))) {
        const int frame_width = cairo_image_surface_get_width(surface_);
        const int frame_height = cairo_image_surface_get_height(surface_);
        write_picture(root_ / "alice" / ".face");
        const double cx = frame_width / 2.0;
        const double cy = frame_height / 2.0;
        users_.place(cx, cy);
        sessions_.place(cx, cy);
        form_.x = cx - 200;
        form_.y = cy - 160;
        form_.set_username("alice");
        form_.focus = LoginField::Password;
        for (char32_t c : std::u32string_view(U"hunter2!")) form_.handle_key(c);
        const PowerButton& last = power_.buttons.back();
        power_.update_hover(last.x + 1, last.y + 1);
    }

  public:
    ~Screen() {
        g_object_unref(text_);
        cairo_surface_destroy(surface_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    SessionSelector& sessions() { return sessions_; }
    const LoginForm& form() const { return form_; }
    // Which widgets a frame draws, to see what each one costs.
    void draw_only(int parts) { parts_ = parts; }
    // All widgets through one frame-sized group instead of one group per cluster of layers.
    void use_one_group() { one_group_ = true; }

    // One frame: a fresh context on the frame surface, as the event loop makes one per frame.
    // Without widgets only the fade's own cost is left: the group and its composite.
    void frame(double alpha, bool widgets = true) {
        cairo_t* cr = cairo_create(surface_);
        draw(cr, alpha, widgets);
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    }

    // The widgets onto `cr` at `alpha`, through the fade as the event loop draws them.
    void draw(cairo_t* cr, double alpha, bool widgets = true) {
        if (widgets && one_group_) {
            render_with_fade(cr, alpha, [this](cairo_t* target) {
                for (const auto& layer : layers_) layer(target);
            });
        } else if (widgets) {
            render_with_fade(cr, alpha, std::span<const DrawWidgets>(layers_));
        } else {
            render_with_fade(cr, alpha, [](cairo_t*) {});
        }
    }

  private:
    static PangoContext* make_text_context(cairo_surface_t* surface) {
        cairo_t* cr = cairo_create(surface);
        PangoContext* context = pango_cairo_create_context(cr);
        cairo_destroy(cr);
        return context;
    }

    // One layer a widget, as the event loop hands them to the fade; a part left out of the
    // frame draws nothing.
    std::vector<DrawWidgets> make_layers() {
        return {
            [this](cairo_t* cr) {
                if (parts_ & UserRow) users_.render(cr, text_, theme_);
            },
            [this](cairo_t* cr) {
                if (parts_ & Form) form_.render(cr, text_, theme_);
            },
            [this](cairo_t* cr) {
                if (parts_ & Sessions) sessions_.render(cr, text_, theme_);
            },
            [this](cairo_t* cr) {
                if (!(parts_ & Power)) return;
                power_.render(cr);
                if (const PowerButton* hovered = power_.first_hovered()) {
                    render_tooltip(cr, text_, theme_, hovered->kind, hovered->x + hovered->size / 2,
                                   hovered->y);
                }
            },
        };
    }

    fs::path root_;
    cairo_surface_t* surface_;
    PangoContext* text_;
    Theme theme_;
    UserList users_;
    LoginForm form_;
    SessionSelector sessions_;
    PowerButtons power_;
    int parts_ = Everything;
    bool one_group_ = false;
    std::vector<DrawWidgets> layers_ = make_layers();
};

}  // namespace kelpdm::greeter::bench
