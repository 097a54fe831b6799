// The greeter's window on a real Xvfb: what the server holds after creation, frames and regions
// read back from the screen through both transports (shared memory, and PutImage on a server
// started without MIT-SHM), the requests that cursor changes and uploads send, focus, and
// connection failures.
#include "window.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelpdm/error.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/x_server.hpp"
#include "monitors.hpp"
#include "render.hpp"

namespace kelpdm::greeter {
namespace {

struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Sets DISPLAY (or unsets it for nullopt) and puts the old value back.
class DisplayVariable {
  public:
    explicit DisplayVariable(const std::optional<std::string>& value) {
        if (const char* old = getenv("DISPLAY")) old_ = old;
        if (value)
            setenv("DISPLAY", value->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    ~DisplayVariable() {
        if (old_)
            setenv("DISPLAY", old_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

  private:
    std::optional<std::string> old_;
};

// The pixel the test pattern has at (x, y), with a seed to tell two patterns apart; opaque.
std::uint32_t pattern(int x, int y, std::uint32_t seed) {
    std::uint32_t v = static_cast<std::uint32_t>(x) * 2654435761u ^
                      static_cast<std::uint32_t>(y) * 40503u ^ seed * 0x9E3779B9u;
    v ^= v >> 13;
    return 0xFF000000u | (v & 0x00FFFFFFu);
}

void fill_pattern(Renderer& frame, std::uint32_t seed) {
    auto* data = cairo_image_surface_get_data(frame.surface());
    for (int y = 0; y < frame.height(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * frame.stride());
        for (int x = 0; x < frame.width(); ++x) row[x] = pattern(x, y, seed);
    }
    frame.mark_dirty();
}

std::vector<std::string> server_arguments(Transport transport) {
    if (transport == Transport::SharedMemory) return {};
    return {"-extension", "MIT-SHM"};
}

// Runs every test on a server with MIT-SHM and on one without it.
class GreeterWindowTest : public ::testing::TestWithParam<Transport> {
  public:
    // A round trip on `conn`: everything it sent before has been carried out by the server.
    static void sync(xcb_connection_t* conn) {
        Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        ASSERT_TRUE(reply);
    }

  protected:
    static void SetUpTestSuite() {
        for (Transport t : {Transport::SharedMemory, Transport::PutImage})
            servers_[static_cast<int>(t)].emplace(
                test::XServer::xvfb(1920, 1080, 24, server_arguments(t)));
    }
    static void TearDownTestSuite() {
        for (auto& server : servers_) server.reset();
    }

    void SetUp() override {
        const test::XServer& server = *servers_[static_cast<int>(GetParam())];
        display_.emplace(server.display());
        observer_.reset(xcb_connect(server.display().c_str(), nullptr));
        ASSERT_EQ(xcb_connection_has_error(observer_.get()), 0);
    }

    // The requests an upload sends: `chunks` PutImage requests, or through shared memory one
    // ShmPutImage for each of `rects` and the GetInputFocus behind them (rectangles too small
    // to go by reference are counted by the caller).
    unsigned int requests(unsigned int chunks, unsigned int rects = 1) const {
        return GetParam() == Transport::SharedMemory ? rects + 1 : chunks;
    }

    // The frame offered to the window (its attach answered), so that counting starts after it.
    void expect_transport(GreeterWindow& window, const Renderer& frame) const {
        EXPECT_EQ(window.transport(frame), GetParam());
    }

    xcb_connection_t* observer() const { return observer_.get(); }

    // The screen's pixels under `drawable` in that rectangle, 24 bits each.
    std::vector<std::uint32_t> read_back(xcb_drawable_t drawable, int x, int y, int width,
                                         int height) const {
        Reply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(observer(),
                                xcb_get_image(observer(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y,
                                              width, height, ~0u),
                                nullptr));
        EXPECT_TRUE(image);
        if (!image) return {};
        EXPECT_EQ(xcb_get_image_data_length(image.get()), width * height * 4);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
        std::memcpy(pixels.data(), xcb_get_image_data(image.get()), pixels.size() * 4);
        for (auto& p : pixels) p &= 0x00FFFFFFu;
        return pixels;
    }

    // The sequence number the next request on `conn` gets, minus one: a NoOperation's.
    static unsigned int sequence(xcb_connection_t* conn) { return xcb_no_operation(conn).sequence; }

    // Errors the server reported to `conn` for requests whose outcome nobody awaited.
    static int pending_errors(xcb_connection_t* conn) {
        int errors = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            errors += event->response_type == 0;
            std::free(event);
        }
        return errors;
    }

    // A window of another client (the observer), override-redirect and mapped; not yet synced.
    xcb_window_t other_window(std::int16_t x, std::int16_t y, std::uint16_t width,
                              std::uint16_t height) const {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(observer())).data;
        const xcb_window_t other = xcb_generate_id(observer());
        const std::uint32_t override_redirect = 1;
        xcb_create_window(observer(), XCB_COPY_FROM_PARENT, other, screen->root, x, y, width,
                          height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
        xcb_map_window(observer(), other);
        return other;
    }

    xcb_atom_t atom(const char* name) const {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            observer(), xcb_intern_atom(observer(), 1, std::strlen(name), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    static inline std::optional<test::XServer> servers_[2];
    std::optional<DisplayVariable> display_;
    Connection observer_;
};

TEST_P(GreeterWindowTest, CoversTheScreenOverrideRedirectFullscreenMappedAndFocused) {
    test::LogCapture log;
    GreeterWindow window = GreeterWindow::create();
    sync(window.conn());

    EXPECT_EQ(window.width(), 1920);
    EXPECT_EQ(window.height(), 1080);
    EXPECT_EQ(window.depth(), 24);
    EXPECT_EQ(window.screen_num(), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(observer())).data;
    EXPECT_EQ(window.root(), screen->root);
    EXPECT_EQ(window.current_cursor(), CursorKind::Default);

    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        observer(), xcb_get_window_attributes(observer(), window.window()), nullptr));
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(attributes->override_redirect);
    EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);
    EXPECT_EQ(attributes->_class, XCB_WINDOW_CLASS_INPUT_OUTPUT);
    EXPECT_EQ(attributes->visual, screen->root_visual);
    const std::uint32_t wanted_events =
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
        XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE |
        XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
    EXPECT_EQ(attributes->all_event_masks, wanted_events);

    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(observer(), xcb_get_geometry(observer(), window.window()), nullptr));
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->x, 0);
    EXPECT_EQ(geometry->y, 0);
    EXPECT_EQ(geometry->width, 1920);
    EXPECT_EQ(geometry->height, 1080);
    EXPECT_EQ(geometry->border_width, 0);
    EXPECT_EQ(geometry->depth, 24);

    Reply<xcb_get_property_reply_t> state(
        xcb_get_property_reply(observer(),
                               xcb_get_property(observer(), 0, window.window(),
                                                atom("_NET_WM_STATE"), XCB_ATOM_ANY, 0, 16),
                               nullptr));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->type, XCB_ATOM_ATOM);
    EXPECT_EQ(state->format, 32);
    ASSERT_EQ(xcb_get_property_value_length(state.get()), 4);
    EXPECT_EQ(*static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get())),
              atom("_NET_WM_STATE_FULLSCREEN"));

    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(observer(), xcb_get_input_focus(observer()), nullptr));
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->focus, window.window());
    EXPECT_EQ(focus->revert_to, XCB_INPUT_FOCUS_POINTER_ROOT);

    // The window starts black, like the root under it.
    for (std::uint32_t p : read_back(window.window(), 0, 0, 1920, 8)) ASSERT_EQ(p, 0u);
    EXPECT_EQ(pending_errors(window.conn()), 0);
    EXPECT_NE(log.text().find(
                  " INFO kelpdm_greeter::window: Created greeter window width=1920 height=1080\n"),
              std::string::npos)
        << log.text();
}

TEST(GreeterWindowRoot, IsBlackOnceTheWindowIsGone) {
    // A server of its own, with a white root: what another test's greeter left on the root
    // must not count.
    test::XServer server = test::XServer::start(
        "/usr/bin/Xvfb", {"-screen", "0", "640x480x24", "-wr", "-noreset", "-nolisten", "tcp"});
    DisplayVariable display(server.display());
    Connection observer_connection(xcb_connect(server.display().c_str(), nullptr));
    xcb_connection_t* observer = observer_connection.get();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(observer)).data->root;
    auto read_root = [&] {
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            observer, xcb_get_image(observer, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 640, 480, ~0u),
            nullptr));
        std::vector<std::uint32_t> pixels(640 * 480);
        if (image) std::memcpy(pixels.data(), xcb_get_image_data(image.get()), pixels.size() * 4);
        for (auto& p : pixels) p &= 0x00FFFFFFu;
        return pixels;
    };
    // The server's root is white, so black here means the greeter painted it.
    bool patterned = false;
    for (std::uint32_t p : read_root()) patterned = patterned || p != 0;
    ASSERT_TRUE(patterned);
    {
        GreeterWindow window = GreeterWindow::create();
        GreeterWindowTest::sync(window.conn());
    }
    GreeterWindowTest::sync(observer);
    const std::vector<std::uint32_t> pixels = read_root();
    std::size_t lit = 0;
    for (std::uint32_t p : pixels) lit += p != 0;
    EXPECT_EQ(lit, 0u);
    // And the window is gone.
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(observer, xcb_query_tree(observer, root), nullptr));
    ASSERT_TRUE(tree);
    EXPECT_EQ(xcb_query_tree_children_length(tree.get()), 0);
}

TEST_P(GreeterWindowTest, AFrameReadsBackExactlyAfterOneRequestOrEight) {
    GreeterWindow window = GreeterWindow::create();
    Renderer frame = Renderer::create(window.width(), window.height());
    fill_pattern(frame, 1);
    expect_transport(window, frame);

    const unsigned int before = sequence(window.conn());
    window.put_image(frame);
    const unsigned int after = sequence(window.conn());
    EXPECT_EQ(after - before - 1, requests(8));  // 136 rows a request, the eighth with 128
    sync(window.conn());

    const std::vector<std::uint32_t> shown = read_back(window.window(), 0, 0, 1920, 1080);
    std::size_t wrong = 0;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x)
            wrong += shown[static_cast<std::size_t>(y) * 1920 + x] != (pattern(x, y, 1) & 0xFFFFFF);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(pending_errors(window.conn()), 0);
}

// Compares what the window shows with pattern `inside` in the rectangles and `outside`
// elsewhere; returns the number of pixels that differ.
std::size_t mismatches(const std::vector<std::uint32_t>& shown, int width, int height,
                       const std::vector<PixelRect>& rects, std::uint32_t inside,
                       std::uint32_t outside) {
    std::size_t wrong = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool in = false;
            for (const PixelRect& r : rects) in = in || !r.intersected({x, y, 1, 1}).empty();
            const std::uint32_t expected = pattern(x, y, in ? inside : outside) & 0xFFFFFF;
            wrong += shown[static_cast<std::size_t>(y) * width + x] != expected;
        }
    }
    return wrong;
}

// A frame of pattern `shown` on screen, then redrawn with pattern `drawn` but not uploaded.
Renderer shown_then_redrawn(GreeterWindow& window, std::uint32_t shown, std::uint32_t drawn) {
    Renderer frame = Renderer::create(window.width(), window.height());
    fill_pattern(frame, shown);
    window.put_image(frame);
    window.wait_for_upload();
    fill_pattern(frame, drawn);
    return frame;
}

TEST_P(GreeterWindowTest, ARegionUpdatesJustThatRectangle) {
    GreeterWindow window = GreeterWindow::create();
    Renderer frame = shown_then_redrawn(window, 1, 2);
    expect_transport(window, frame);

    struct Case {
        PixelRect rect;
        unsigned int chunks;  // PutImage requests
        bool small;           // fits one small request: copied whatever the transport
    };
    // A caret, the login panel (packed rows in small requests), a narrow tall strip (more than
    // a chunk: packed rows in the frame's chunks), full-width rows (sent from where they lie),
    // and one reaching past the frame's corner (clipped).
    const Case cases[] = {{{301, 207, 3, 24}, 1, true},
                          {{760, 380, 404, 324}, 17, false},
                          {{1000, 0, 900, 1080}, 4, false},
                          {{0, 500, 1920, 300}, 3, false},
                          {{1900, 1070, 100, 100}, 1, true}};
    std::vector<PixelRect> updated;
    for (const Case& c : cases) {
        const unsigned int before = sequence(window.conn());
        window.put_region(frame, c.rect);
        EXPECT_EQ(sequence(window.conn()) - before - 1, c.small ? c.chunks : requests(c.chunks))
            << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
        updated.push_back(c.rect.clipped(1920, 1080));
        sync(window.conn());
        EXPECT_EQ(
            mismatches(read_back(window.window(), 0, 0, 1920, 1080), 1920, 1080, updated, 2, 1),
            0u);
    }
    // Nothing to send for an empty or outside rectangle.
    const unsigned int before = sequence(window.conn());
    window.put_region(frame, {2000, 0, 10, 10});
    window.put_region(frame, {10, 10, 0, 10});
    EXPECT_EQ(sequence(window.conn()) - before - 1, 0u);
    EXPECT_EQ(pending_errors(window.conn()), 0);
}

TEST_P(GreeterWindowTest, DamageUploadsItsRectanglesOrTheWholeFrame) {
    GreeterWindow window = GreeterWindow::create();
    Renderer frame = shown_then_redrawn(window, 1, 3);
    expect_transport(window, frame);

    Damage damage(frame.width(), frame.height());
    unsigned int before = sequence(window.conn());
    window.put_damage(frame, damage);
    EXPECT_EQ(sequence(window.conn()) - before - 1, 0u);

    damage.add(PixelRect{40, 40, 350, 40});    // 56000 bytes: two small requests, or by reference
    damage.add(PixelRect{1700, 950, 48, 48});  // copied into one small request either way
    ASSERT_EQ(damage.rects().size(), 2u);
    before = sequence(window.conn());
    window.put_damage(frame, damage);
    EXPECT_EQ(sequence(window.conn()) - before - 1, requests(3, 2));  // 1 + 1 + the fence
    sync(window.conn());
    EXPECT_EQ(mismatches(read_back(window.window(), 0, 0, 1920, 1080), 1920, 1080,
                         {damage.rects().begin(), damage.rects().end()}, 3, 1),
              0u);

    damage.add_whole();
    before = sequence(window.conn());
    window.put_damage(frame, damage);
    EXPECT_EQ(sequence(window.conn()) - before - 1, requests(8));
    sync(window.conn());
    EXPECT_EQ(mismatches(read_back(window.window(), 0, 0, 1920, 1080), 1920, 1080, {}, 3, 3), 0u);
}

TEST_P(GreeterWindowTest, ACursorChangeSendsOneRequestAndTheSameShapeNone) {
    GreeterWindow window = GreeterWindow::create();
    struct Step {
        CursorKind kind;
        unsigned int requests;
    };
    const Step steps[] = {{CursorKind::Default, 0}, {CursorKind::Text, 1},
                          {CursorKind::Text, 0},    {CursorKind::Pointer, 1},
                          {CursorKind::Pointer, 0}, {CursorKind::Default, 1}};
    for (const Step& step : steps) {
        const unsigned int before = sequence(window.conn());
        window.set_cursor(step.kind);
        EXPECT_EQ(sequence(window.conn()) - before - 1, step.requests)
            << static_cast<int>(step.kind);
        EXPECT_EQ(window.current_cursor(), step.kind);
    }
    sync(window.conn());
    EXPECT_EQ(pending_errors(window.conn()), 0);  // the cursors exist on the server
}

// The exposures queued on the greeter's connection, in order.
std::vector<xcb_expose_event_t> exposures(xcb_connection_t* conn) {
    std::vector<xcb_expose_event_t> found;
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
        if ((event->response_type & 0x7f) == XCB_EXPOSE)
            found.push_back(*reinterpret_cast<xcb_expose_event_t*>(event));
        std::free(event);
    }
    return found;
}

TEST_P(GreeterWindowTest, AnExposureBeforeAWholeUploadIsRepaintedOneAfterItIsNot) {
    GreeterWindow window = GreeterWindow::create();
    Renderer frame = Renderer::create(1920, 1080);
    fill_pattern(frame, 3);
    // The exposure of the mapping, read only after the first frame went out.
    window.put_image(frame);
    sync(window.conn());
    const std::vector<xcb_expose_event_t> at_map = exposures(window.conn());
    ASSERT_FALSE(at_map.empty());
    for (const xcb_expose_event_t& e : at_map) EXPECT_TRUE(window.repainted_since(e));

    // Another client's window over the greeter's, then gone: that exposure is newer than the
    // frame.
    const xcb_window_t other = other_window(100, 100, 300, 200);
    sync(observer());
    xcb_destroy_window(observer(), other);
    sync(observer());
    sync(window.conn());
    const std::vector<xcb_expose_event_t> later = exposures(window.conn());
    ASSERT_FALSE(later.empty());
    for (const xcb_expose_event_t& e : later) EXPECT_FALSE(window.repainted_since(e));

    // A region upload repaints only its rectangle: it is no whole frame.
    window.put_region(frame, {0, 0, 1920, 100});
    sync(window.conn());
    for (const xcb_expose_event_t& e : later) EXPECT_FALSE(window.repainted_since(e));
    // Once the next whole frame has gone out, that exposure is covered too.
    window.put_image(frame);
    for (const xcb_expose_event_t& e : later) EXPECT_TRUE(window.repainted_since(e));
}

TEST_P(GreeterWindowTest, TakesTheFocusBackFromAnotherClient) {
    GreeterWindow window = GreeterWindow::create();
    sync(window.conn());
    const xcb_window_t other = other_window(10, 10, 50, 50);
    xcb_set_input_focus(observer(), XCB_INPUT_FOCUS_PARENT, other, XCB_CURRENT_TIME);
    sync(observer());
    auto focused = [&] {
        Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(observer(), xcb_get_input_focus(observer()), nullptr));
        return focus ? focus->focus : XCB_NONE;
    };
    ASSERT_EQ(focused(), other);

    window.take_focus();
    sync(window.conn());
    EXPECT_EQ(focused(), window.window());
}

TEST_P(GreeterWindowTest, XvfbShowsOneMonitorOfTheScreenSize) {
    GreeterWindow window = GreeterWindow::create();
    const MonitorConfig config = MonitorConfig::detect(window.conn(), window.root());
    ASSERT_EQ(config.monitors.size(), 1u);
    EXPECT_EQ(config.monitors[0].x, 0);
    EXPECT_EQ(config.monitors[0].y, 0);
    EXPECT_EQ(config.monitors[0].width, 1920);
    EXPECT_EQ(config.monitors[0].height, 1080);
    EXPECT_TRUE(config.monitors[0].primary);
    EXPECT_EQ(config.total_width, 1920);
    EXPECT_EQ(config.total_height, 1080);
}

INSTANTIATE_TEST_SUITE_P(Transports, GreeterWindowTest,
                         ::testing::Values(Transport::SharedMemory, Transport::PutImage),
                         [](const auto& info) {
                             return std::string(info.param == Transport::SharedMemory
                                                    ? "SharedMemory"
                                                    : "PutImage");
                         });

// The whole window's pixels, read in bands (a server short of memory need not build one large
// reply), against pattern `seed`; the number that differ.
std::size_t frame_mismatches(xcb_connection_t* observer, xcb_window_t window, int width, int height,
                             std::uint32_t seed) {
    std::size_t wrong = 0;
    constexpr int kBand = 32;
    for (int top = 0; top < height; top += kBand) {
        const int rows = std::min(kBand, height - top);
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            observer,
            xcb_get_image(observer, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0,
                          static_cast<std::int16_t>(top), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(rows), ~0u),
            nullptr));
        if (!image) return static_cast<std::size_t>(width) * height;
        const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < width; ++x)
                wrong +=
                    (data[y * width + x] & 0xFFFFFFu) != (pattern(x, top + y, seed) & 0xFFFFFF);
    }
    return wrong;
}

// Kilobytes of address space a process holds (VmSize).
long address_space_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

TEST(SharedMemoryUpload, AFailedAttachIsLoggedAndFramesGoThroughPutImage) {
    test::XServer server = test::XServer::xvfb(1920, 1080);
    DisplayVariable display(server.display());
    Connection observer(xcb_connect(server.display().c_str(), nullptr));
    GreeterWindow window = GreeterWindow::create();
    GreeterWindowTest::sync(window.conn());
    GreeterWindowTest::sync(observer.get());
    // The server may map 4 MiB more, not the frame's 8 MB: its attach fails, while PutImage
    // requests of 1 MiB still fit.
    const long used = address_space_kib(server.pid());
    ASSERT_GT(used, 0);
    const rlimit limit{static_cast<rlim_t>(used + 4096) * 1024,
                       static_cast<rlim_t>(used + 4096) * 1024};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);

    test::LogCapture log;
    Renderer frame = Renderer::create(window.width(), window.height());
    ASSERT_GE(frame.memory_fd(), 0);
    fill_pattern(frame, 7);
    window.share(frame);
    EXPECT_EQ(window.transport(frame), Transport::PutImage);
    EXPECT_NE(log.text().find(" INFO kelpdm_greeter::window: Failed to attach shared memory, "
                              "frames go through PutImage error=X11 error 10 (request"),
              std::string::npos)
        << log.text();  // BadAccess
    const unsigned int before = xcb_no_operation(window.conn()).sequence;
    window.put_image(frame);
    EXPECT_EQ(xcb_no_operation(window.conn()).sequence - before - 1, 8u);
    GreeterWindowTest::sync(window.conn());
    EXPECT_EQ(frame_mismatches(observer.get(), window.window(), 1920, 1080, 7), 0u);
    EXPECT_EQ(xcb_connection_has_error(window.conn()), 0);
}

TEST(SharedMemoryUpload, ARemoteDisplayGetsPutImage) {
    // A server reached over TCP cannot be handed the frame's memory; xcb would close the
    // connection on an attempt to pass it the descriptor.
    test::XServer server = test::XServer::start(
        "/usr/bin/Xvfb", {"-screen", "0", "640x480x24", "-noreset", "-listen", "tcp", "-ac"});
    DisplayVariable display("127.0.0.1" + server.display());
    GreeterWindow window = GreeterWindow::create();
    Renderer frame = Renderer::create(window.width(), window.height());
    fill_pattern(frame, 8);
    EXPECT_EQ(window.transport(frame), Transport::PutImage);
    window.put_image(frame);
    GreeterWindowTest::sync(window.conn());
    EXPECT_EQ(xcb_connection_has_error(window.conn()), 0);
    Connection observer(xcb_connect(server.display().c_str(), nullptr));
    EXPECT_EQ(frame_mismatches(observer.get(), window.window(), 640, 480, 8), 0u);
}

TEST(SharedMemoryUpload, TheServerReadsTheFrameItselfSoDrawingWaitsForTheUpload) {
    test::XServer server = test::XServer::xvfb(640, 480);
    DisplayVariable display(server.display());
    Connection observer(xcb_connect(server.display().c_str(), nullptr));
    GreeterWindow window = GreeterWindow::create();
    Renderer frame = Renderer::create(window.width(), window.height());
    ASSERT_EQ(window.transport(frame), Transport::SharedMemory);
    GreeterWindowTest::sync(window.conn());

    // Stopped, the server reads the upload only once it goes on.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server.pid()};
    auto stopped = [&] {
        std::ifstream stat("/proc/" + std::to_string(server.pid()) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "T";
    };
    ::kill(server.pid(), SIGSTOP);
    while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // What the frame holds when the server gets to the upload is what the screen shows: here
    // pattern 2, drawn after the upload was sent.
    fill_pattern(frame, 1);
    window.put_image(frame);
    fill_pattern(frame, 2);
    ::kill(server.pid(), SIGCONT);
    window.wait_for_upload();
    GreeterWindowTest::sync(observer.get());
    EXPECT_EQ(frame_mismatches(observer.get(), window.window(), 640, 480, 2), 0u);

    // The wait returns only once the server has read the upload: drawing after it leaves the
    // uploaded pattern on the screen.
    ::kill(server.pid(), SIGSTOP);
    while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fill_pattern(frame, 3);
    window.put_image(frame);
    std::atomic<bool> resumed{false};
    std::thread resumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        resumed = true;
        ::kill(server.pid(), SIGCONT);
    });
    window.wait_for_upload();
    EXPECT_TRUE(resumed.load());
    fill_pattern(frame, 4);
    resumer.join();
    GreeterWindowTest::sync(observer.get());
    EXPECT_EQ(frame_mismatches(observer.get(), window.window(), 640, 480, 3), 0u);
}

TEST(MonitorsWithoutRandr, FailToDetectAndLeaveTheConnectionUsable) {
    test::XServer server = test::XServer::start(
        "/usr/bin/Xvfb",
        {"-screen", "0", "800x600x24", "-extension", "RANDR", "-noreset", "-nolisten", "tcp"});
    DisplayVariable display(server.display());
    GreeterWindow window = GreeterWindow::create();
    try {
        MonitorConfig::detect(window.conn(), window.root());
        FAIL() << "detected monitors without RandR";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to get screen resources");
    }
    EXPECT_EQ(xcb_connection_has_error(window.conn()), 0);
    // The greeter carries on with its fallback and still uploads frames.
    EXPECT_EQ(fallback_config(window.width(), window.height()).monitors[0].width, 800);
    Renderer frame = Renderer::create(window.width(), window.height());
    EXPECT_NO_THROW(window.put_image(frame));
    GreeterWindowTest::sync(window.conn());
}

TEST(GreeterWindowUpload, FailsOnceTheServerIsGone) {
    // The greeter ignores SIGPIPE: a write to a closed connection is an error it reports.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    std::optional<test::XServer> server;
    server.emplace(test::XServer::xvfb(640, 480));
    DisplayVariable display(server->display());
    GreeterWindow window = GreeterWindow::create();
    Renderer frame = Renderer::create(window.width(), window.height());
    window.put_image(frame);
    GreeterWindowTest::sync(window.conn());
    server.reset();
    try {
        // The first write may still reach the socket's buffer; the next ones cannot.
        for (int i = 0; i < 100; ++i) window.put_image(frame);
        ADD_FAILURE() << "uploads succeeded without a server";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message() == "Failed to put image chunk" ||
                    e.message() == "Failed to flush after put_image")
            << e.message();
        EXPECT_EQ(e.chain().size(), 2u);
    }
    // Cursor changes and the window's end drop their errors.
    window.set_cursor(CursorKind::Text);
    window.take_focus();
    sigaction(SIGPIPE, &old, nullptr);
}

struct DisplayCase {
    const char* what;
    bool set;
};

class ConnectionFailure : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ConnectionFailure, EndsWithFailedToConnect) {
    std::optional<std::string> value;
    if (GetParam().set) {
        int free = 90;
        while (!test::display_free(free)) ++free;
        value = ":" + std::to_string(free);  // nobody answers there
    }
    DisplayVariable display(value);
    try {
        GreeterWindow::create();
        FAIL() << "connected";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to connect to X server");
        EXPECT_EQ(e.chain().size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, ConnectionFailure,
                         ::testing::Values(DisplayCase{"unset", false}, DisplayCase{"dead", true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(GreeterWindowSize, IsTheScreenSizeOfTheServer) {
    test::XServer server = test::XServer::xvfb(1280, 1024, 24, {"-extension", "MIT-SHM"});
    DisplayVariable display(server.display());
    GreeterWindow window = GreeterWindow::create();
    EXPECT_EQ(window.width(), 1280);
    EXPECT_EQ(window.height(), 1024);
    // 204 rows a request: six requests, the last with 4 rows.
    Renderer frame = Renderer::create(window.width(), window.height());
    fill_pattern(frame, 5);
    EXPECT_EQ(window.transport(frame), Transport::PutImage);
    const unsigned int before = xcb_no_operation(window.conn()).sequence;
    window.put_image(frame);
    EXPECT_EQ(xcb_no_operation(window.conn()).sequence - before - 1, 6u);
}

}  // namespace
}  // namespace kelpdm::greeter
