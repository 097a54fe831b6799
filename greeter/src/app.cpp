#include "app.hpp"

#include <malloc.h>
#include <pango/pangocairo.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "background.hpp"
#include "config.hpp"
#include "kelpbg.hpp"
#include "kelpdm/client.hpp"
#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/logform.hpp"
#include "keyboard.hpp"
#include "login.hpp"
#include "render.hpp"
#include "scene.hpp"
#include "text_context.hpp"
#include "theme.hpp"
#include "transition.hpp"
#include "x11_error.hpp"

namespace kelpdm::greeter {

namespace {

constexpr std::string_view kTarget = "kelpdm_greeter";
constexpr auto kCycle = std::chrono::milliseconds(16);
constexpr auto kBlink = std::chrono::milliseconds(500);

// The form's place around the UI centre, the selector's and the user row's are their own.
constexpr double kFormHalfWidth = 200;
constexpr double kFormAbove = 160;

}  // namespace

Monitor primary_monitor(const MonitorConfig& monitors, std::uint16_t screen_width,
                        std::uint16_t screen_height) {
    for (const Monitor& m : monitors.monitors) {
        if (m.primary) return m;
    }
    return Monitor{"fallback", 0, 0, screen_width, screen_height, true};
}

void Widgets::place(const Monitor& primary) {
    const UiCentre c = UiCentre::of(primary);
    form.x = c.x - kFormHalfWidth;
    form.y = c.y - kFormAbove;
    users.place(c.x, c.y);
    sessions.place(c.x, c.y);
    power = PowerButtons::place(primary.x, primary.y, primary.width, primary.height);
}

CursorKind Widgets::cursor_at(double px, double py) const {
    if (form.field_at(px, py)) return CursorKind::Text;
    if (power.first_hovered() != nullptr || form.in_login_button(px, py) ||
        sessions.box_contains(px, py) || users.contains(px, py)) {
        return CursorKind::Pointer;
    }
    return CursorKind::Default;
}

UniqueFd connect_to_daemon(const std::string& path) {
    return with_context("Failed to connect to kelpdmd", [&] {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) throw Error::last_os_error();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) throw Error::os(ENAMETOOLONG);
        std::memcpy(addr.sun_path, path.data(), path.size());
        int rc;
        do {
            rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) throw Error::last_os_error();
        return fd;
    });
}

namespace {

// The parts of the state that the screen shows. A handled event that leaves it unchanged
// (a pointer move inside one button, a key that types nothing) costs no frame.
struct Shown {
    std::string username;
    std::size_t password_size = 0;
    std::size_t username_cursor = 0, password_cursor = 0;
    std::optional<std::size_t> username_anchor, password_anchor;
    std::optional<std::string> error, info;
    LoginField focus = LoginField::Username;
    bool busy = false;
    std::optional<std::size_t> selected_user;
    std::size_t selected_session = 0;
    bool open = false;
    std::optional<std::size_t> hovered_row;
    std::vector<bool> hovered_buttons;

    static Shown of(const Widgets& w) {
        Shown s{w.form.username,
                w.form.password.size(),
                w.form.username_cursor,
                w.form.password_cursor,
                w.form.username_anchor,
                w.form.password_anchor,
                w.form.error,
                w.form.info,
                w.form.focus,
                w.form.busy,
                w.users.selected,
                w.sessions.selected,
                w.sessions.open,
                w.sessions.hovered,
                {}};
        for (const PowerButton& b : w.power.buttons) s.hovered_buttons.push_back(b.hovered);
        return s;
    }
    friend bool operator==(const Shown&, const Shown&) = default;
};

std::string session_list_log_form(const std::vector<SessionInfo>& sessions) {
    return logform::list_of(sessions, [](const SessionInfo& s) { return log_form(s); });
}

// What a key press or click asks of the loop after its handling.
enum class Outcome { Continue, Exit };

class Greeter {
  public:
    Greeter(GreeterConfig config, Theme theme, GreeterWindow window, Renderer frame,
            BackgroundSurface background, Widgets widgets, Client client, PangoContextPtr text)
        : config_(std::move(config)),
          theme_(std::move(theme)),
          window_(std::move(window)),
          frame_(std::move(frame)),
          background_(std::move(background)),
          widgets_(std::move(widgets)),
          client_(std::move(client)),
          text_(std::move(text)),
          scene_(frame_, background_, widgets_, theme_, text_.get()) {}
    Greeter(const Greeter&) = delete;
    Greeter& operator=(const Greeter&) = delete;

    void run();

  private:
    void frame();
    void wait_idle();
    Outcome handle_event(const xcb_generic_event_t& event);
    Outcome handle_key(const xcb_key_press_event_t& event);
    void handle_button(double px, double py);
    void handle_motion(double px, double py);
    void login();
    void power_action(PowerButtonKind kind);

    GreeterConfig config_;
    Theme theme_;
    GreeterWindow window_;
    Renderer frame_;
    BackgroundSurface background_;
    Widgets widgets_;
    Client client_;
    PangoContextPtr text_;
    Scene scene_;
    FadeClock::time_point blink_reference_ = FadeClock::now();
    std::optional<Fade> fade_;
};

void Greeter::run() {
    blink_reference_ = FadeClock::now();
    log::info(kTarget, "Entering main loop");
    scene_.invalidate();
    for (;;) {
        frame();
        bool handled = false;
        if (!fade_) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(window_.conn())) {
                const XcbPtr<xcb_generic_event_t> event(raw);
                handled = true;
                if (handle_event(*event) == Outcome::Exit) return;
            }
            if (const int code = xcb_connection_has_error(window_.conn())) {
                throw x_connection_error(code).context("Failed to poll for X11 event");
            }
        }
        // After a frame with nothing new, the wait begins at once: the next frame still comes
        // a cycle after the next event at the earliest.
        if (fade_ || handled || scene_.pending()) {
            std::this_thread::sleep_for(kCycle);
        } else {
            wait_idle();
        }
    }
}

// With nothing to draw and no event queued, cycles of 16 ms would only wake the process to
// find nothing: wait for the next event or the next blink instead. The blink keeps its
// 500 ms and an event is handled at once, as it would be at the next cycle.
void Greeter::wait_idle() {
    const auto until_blink = blink_reference_ + kBlink - FadeClock::now();
    if (until_blink <= FadeClock::duration::zero()) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until_blink).count();
    pollfd p{xcb_get_file_descriptor(window_.conn()), POLLIN, 0};
    // EINTR or an error: the next cycle polls the connection and reports a broken one.
    ::poll(&p, 1, static_cast<int>(ms));
}

void Greeter::frame() {
    const auto now = FadeClock::now();
    if (fade_) {
        if (fade_->complete(now)) {
            log::info(kTarget, "Fade complete, exiting greeter");
            // Nothing is released: the X server drops the window with the connection.
            std::_Exit(0);
        }
        scene_.show_faded(window_, fade_->alpha(now));
        return;
    }
    if (now - blink_reference_ >= kBlink) {
        scene_.blink();
        blink_reference_ = now;
    }
    scene_.show(window_);
}

Outcome Greeter::handle_event(const xcb_generic_event_t& event) {
    const Shown before = Shown::of(widgets_);
    Outcome outcome = Outcome::Continue;
    switch (event.response_type & 0x7f) {
        case XCB_KEY_PRESS:
            outcome = handle_key(reinterpret_cast<const xcb_key_press_event_t&>(event));
            break;
        case XCB_BUTTON_PRESS: {
            const auto& e = reinterpret_cast<const xcb_button_press_event_t&>(event);
            handle_button(e.event_x, e.event_y);
            break;
        }
        case XCB_MOTION_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
            handle_motion(e.event_x, e.event_y);
            break;
        }
        case XCB_FOCUS_OUT:
            window_.take_focus();
            break;
        case XCB_EXPOSE:
            // Only changed parts are uploaded, so what another window covered must be sent
            // again, unless a whole frame went out after the exposure.
            if (!window_.repainted_since(reinterpret_cast<const xcb_expose_event_t&>(event))) {
                scene_.invalidate();
            }
            break;
        default:
            // Releases, structure and focus-in events, and errors of requests whose outcome
            // is not awaited.
            break;
    }
    if (!(Shown::of(widgets_) == before)) scene_.invalidate();
    return outcome;
}

Outcome Greeter::handle_key(const xcb_key_press_event_t& event) {
    Widgets& w = widgets_;
    LoginForm& form = w.form;
    if (w.sessions.open) w.sessions.close();
    const bool shift = (event.state & XCB_MOD_MASK_SHIFT) != 0;
    switch (event.detail) {
        case 9:
            log::info(kTarget, "Escape pressed, exiting");
            return Outcome::Exit;
        case 22:
            form.handle_backspace();
            break;
        case 23:
        case 111:
        case 116:
            if (!form.busy) {
                form.focus = form.focus == LoginField::Username ? LoginField::Password
                                                                : LoginField::Username;
            }
            break;
        case 36:
            if (form.focus == LoginField::Username) {
                if (!form.busy) form.focus = LoginField::Password;
            } else if (!form.busy && !form.username.empty() && !form.password.empty()) {
                login();
            }
            break;
        case 110:
            form.handle_home(shift);
            break;
        case 113:
            form.handle_left(shift);
            break;
        case 114:
            form.handle_right(shift);
            break;
        case 115:
            form.handle_end(shift);
            break;
        case 119:
            form.handle_delete();
            break;
        default:
            if (const auto c = keycode_to_char(event.detail, event.state)) form.handle_key(*c);
            break;
    }
    return Outcome::Continue;
}

void Greeter::handle_button(double px, double py) {
    Widgets& w = widgets_;
    LoginForm& form = w.form;
    if (!w.users.users.empty()) {
        if (const auto i = w.users.item_at(px, py)) {
            w.users.selected = *i;
            const std::string& name = w.users.users[*i].name;
            log::info(kTarget, "User selected from list", {{"username", name}});
            form.set_username(name);
            form.clear_password();
            form.focus = LoginField::Password;
            form.clear_messages();
            return;
        }
    }
    if (form.handle_input_click(px, py, text_.get(), theme_.font_family, theme_.font_size_normal)) {
        return;
    }
    if (form.in_login_button(px, py) && !form.busy && !form.username.empty() &&
        !form.password.empty()) {
        login();
        return;
    }
    if (const auto kind = w.power.handle_click(px, py)) {
        power_action(*kind);
        return;
    }
    if (w.sessions.box_contains(px, py)) {
        w.sessions.toggle();
        return;
    }
    if (w.sessions.open) {
        if (w.sessions.handle_dropdown_click(px, py)) {
            const SessionInfo* s = w.sessions.selected_session();
            log::info(kTarget, "Session selected",
                      {{"session", s ? "Some(" + log_form(*s) + ")" : std::string("None")}});
        } else if (!w.sessions.contains(px, py)) {
            w.sessions.close();
        }
    }
}

void Greeter::handle_motion(double px, double py) {
    Widgets& w = widgets_;
    w.power.update_hover(px, py);
    if (w.sessions.open) w.sessions.update_hover(px, py);
    window_.set_cursor(w.cursor_at(px, py));
}

void Greeter::login() {
    const SessionInfo* session = widgets_.sessions.selected_session();
    const std::string_view command =
        session ? std::string_view(session->exec) : kDefaultSessionCommand;
    const std::string_view type =
        session ? std::string_view(session->session_type) : kDefaultSessionType;
    if (auto fade = handle_login(client_, widgets_.form, command, type,
                                 config_.effective_fade_duration_ms())) {
        fade_ = *fade;
    }
}

void Greeter::power_action(PowerButtonKind kind) {
    struct Action {
        PowerButtonKind kind;
        std::string_view message;
        Request request;
    };
    const Action actions[] = {
        {PowerButtonKind::Shutdown, "Shutdown requested", request::Shutdown{}},
        {PowerButtonKind::Reboot, "Reboot requested", request::Reboot{}},
        {PowerButtonKind::Suspend, "Suspend requested", request::Suspend{}},
    };
    const Action& action = *std::find_if(std::begin(actions), std::end(actions),
                                         [&](const Action& a) { return a.kind == kind; });
    log::info(kTarget, action.message);
    const Response answer = client_.request(action.request);
    if (std::holds_alternative<response::Success>(answer)) {
        log::info(kTarget, "Power action succeeded");
    } else if (const auto* e = std::get_if<response::Error>(&answer)) {
        log::warn(kTarget, "Power action failed", {{"message", e->message}});
    }
}

template <class List, class Answer>
List fetch_list(Client& client, const Request& request, List Answer::*member) {
    Response answer = client.request(request);
    if (auto* a = std::get_if<Answer>(&answer)) return std::move(a->*member);
    return {};
}

}  // namespace

void run_greeter() {
    // 1. Logging.
    log::init();
    log::info(kTarget, "kelpdm-greeter starting");

    // 2. Configuration and theme: a broken file means the built-in defaults, silently.
    GreeterConfig config = [] {
        try {
            return GreeterConfig::load();
        } catch (const Error&) {
            return GreeterConfig::defaults();
        }
    }();
    log::debug(kTarget, "Greeter configuration", {{"config", config.log_form()}});
    Theme theme = config.build_theme();
    log::debug(kTarget, "Theme built",
               {{"high_contrast", config.accessibility.high_contrast},
                {"large_text", config.accessibility.large_text},
                {"reduce_motion", config.accessibility.reduce_motion}});

    // The fonts load beside the window, the frame and the lists, until step 14 takes them.
    TextContextLoader fonts(first_frame_fonts(theme.font_family, theme.font_size_normal,
                                              theme.font_size_title, UserList::initials_points));

    // 3. Window.
    GreeterWindow window =
        with_context("Failed to create window", [] { return GreeterWindow::create(); });
    const std::uint16_t width = window.width();
    const std::uint16_t height = window.height();
    log::info(kTarget, "Window created", {{"width", width}, {"height", height}});

    // 7. Wallpaper: prepared on a thread of its own from now on, beside the steps up to the
    // first frame, which takes it.
    const std::string path = config.kelpbg.enabled
                                 ? WallpaperResolver{config.kelpbg.fallback}.resolve(std::nullopt)
                                 : config.kelpbg.fallback;
    BackgroundLoad wallpaper(BackgroundSurface(width, height), path, config.visual.blur_radius,
                             config.visual.brightness);

    // 4. and 5. Monitors and the primary one, around which everything is placed.
    MonitorConfig monitors;
    try {
        monitors = MonitorConfig::detect(window.conn(), window.root());
    } catch (const Error& e) {
        log::warn(kTarget, "Failed to detect monitors: " + e.message() + ", using fallback");
        monitors = fallback_config(width, height);
    }
    const Monitor primary = primary_monitor(monitors, width, height);
    const UiCentre centre = UiCentre::of(primary);
    log::info(kTarget, "UI centered on primary monitor",
              {{"monitor", primary.name},
               {"center_x", logform::float64(centre.x)},
               {"center_y", logform::float64(centre.y)}});

    // 6. Frame.
    Renderer frame =
        with_context("Failed to create renderer", [&] { return Renderer::create(width, height); });
    // Offered to the server now, so that the answer is in by the first frame.
    window.share(frame);

    // 8. Login form: empty, focus on the user name.
    LoginForm form;

    // 9. Daemon.
    Client client(connect_to_daemon());
    log::info(kTarget, "Connected to kelpdmd");

    // 10. and 11. The lists, once per run; an answer of another kind is an empty list.
    std::vector<SessionInfo> sessions =
        fetch_list(client, request::ListSessions{}, &response::Sessions::sessions);
    log::debug(kTarget, "Available sessions", {{"sessions", session_list_log_form(sessions)}});
    std::vector<UserInfo> users = fetch_list(client, request::ListUsers{}, &response::Users::users);
    log::debug(kTarget, "Available users", {{"count", users.size()}});
    UserList user_list(std::move(users));

    // 12. The first user preselected, the password field focused.
    if (!user_list.users.empty()) {
        user_list.selected = 0;
        const std::string& name = user_list.users.front().name;
        log::info(kTarget, "Auto-selected first user", {{"username", name}});
        form.set_username(name);
        form.focus = LoginField::Password;
    }

    // 13. Session selector and power buttons, everything placed.
    Widgets widgets{std::move(user_list), std::move(form), SessionSelector(std::move(sessions)),
                    PowerButtons{}};
    widgets.place(primary);

    // 14. Text context.
    PangoContextPtr text = fonts.take(frame.context().get());

    // The wallpaper, waited for only now that the first frame draws it.
    BackgroundLoad::Result prepared = wallpaper.take();
    if (prepared.error) {
        // The background stays the solid colour.
        log::warn(kTarget, "Failed to load background: " + prepared.error->message() +
                               ", using solid color");
    } else {
        log::info(kTarget, "Loaded background image", {{"path", path}});
    }
    // The picture work freed far more than the run keeps (the decoded and resampled
    // pictures); give those pages back instead of holding them for the whole run.
    ::malloc_trim(0);
    BackgroundSurface background = std::move(prepared.background);

    // 15. The loop.
    Greeter greeter(std::move(config), std::move(theme), std::move(window), std::move(frame),
                    std::move(background), std::move(widgets), std::move(client), std::move(text));
    greeter.run();
}

}  // namespace kelpdm::greeter
