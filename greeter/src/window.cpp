#include "window.hpp"

#include <fcntl.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"
#include "render.hpp"
#include "x11_error.hpp"

namespace kelpdm::greeter {
namespace {

constexpr std::string_view kTarget = "kelpdm_greeter::window";

// Glyphs of the standard cursor font, each with its mask at the next index.
struct CursorGlyph {
    std::uint16_t source;
    const char* failure;
};
constexpr std::array<CursorGlyph, 3> kCursorGlyphs{{
    {68, "Failed to create default cursor"},  // left_ptr
    {152, "Failed to create text cursor"},    // xterm
    {60, "Failed to create pointer cursor"},  // hand2
}};

std::uint32_t generate_id(xcb_connection_t* conn, std::string_view failure) {
    const std::uint32_t id = xcb_generate_id(conn);
    if (id == static_cast<std::uint32_t>(-1)) {
        check_connection(conn, failure);
        throw Error("No more X resource ids").context(std::string(failure));
    }
    return id;
}

void flush(xcb_connection_t* conn, std::string_view failure) {
    if (xcb_flush(conn) <= 0) {
        Error cause = x_connection_error(xcb_connection_has_error(conn));
        throw failure.empty() ? cause : std::move(cause).context(std::string(failure));
    }
}

// An InternAtom sent; its reply is awaited later, so that several go in one round trip.
struct AtomRequest {
    xcb_intern_atom_cookie_t cookie;
    std::string_view reply_failure;
};

AtomRequest intern_atom(xcb_connection_t* conn, std::string_view name, std::string_view failure,
                        std::string_view reply_failure) {
    const auto cookie =
        xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data());
    check_connection(conn, failure);
    return {cookie, reply_failure};
}

xcb_atom_t atom_reply(xcb_connection_t* conn, const AtomRequest& request) {
    return wait_reply(conn, xcb_intern_atom_reply, request.cookie, request.reply_failure)->atom;
}

void raise_send_buffer(xcb_connection_t* conn, int bytes) {
    const int fd = xcb_get_file_descriptor(conn);
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0) return;
    // The kernel reports twice what was set, its bookkeeping included.
    if (current / 2 < bytes) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

int rows_per_chunk(int width) noexcept {
    if (width <= 0) return 1;
    const auto row_bytes = static_cast<std::uint64_t>(width) * 4;
    return static_cast<int>(std::max<std::uint64_t>(kMaxChunkBytes / row_bytes, 1));
}

ChunkPlan ChunkPlan::of(int width, int first_row, int height) noexcept {
    return {first_row, std::max(height, 0), rows_per_chunk(width)};
}

ChunkPlan ChunkPlan::for_region(int width, int first_row, int height) noexcept {
    const ChunkPlan whole = of(width, first_row, height);
    if (width <= 0 || whole.count() > 1 ||
        static_cast<std::uint64_t>(width) * 4 * std::max(height, 0) >= kMaxChunkBytes)
        return whole;
    const auto row_bytes = static_cast<std::uint64_t>(width) * 4;
    const auto rows = (kSmallRequestBytes - kPutImageHeaderBytes) / row_bytes;
    return {first_row, std::max(height, 0), static_cast<int>(std::max<std::uint64_t>(rows, 1))};
}

ChunkPlan::Chunk ChunkPlan::chunk(int i) const noexcept {
    const int offset = i * rows;
    return {first_row + offset, std::min(rows, height - offset)};
}

void GreeterWindow::Disconnect::operator()(xcb_connection_t* conn) const noexcept {
    xcb_disconnect(conn);
}

GreeterWindow GreeterWindow::create() {
    GreeterWindow w;
    // 1. The display named by DISPLAY and its default screen. xcb hands back an object even
    // when it failed, which still has to be released.
    int screen_num = 0;
    w.conn_.reset(xcb_connect(nullptr, &screen_num));
    xcb_connection_t* conn = w.conn_.get();
    check_connection(conn, "Failed to connect to X server");
    w.screen_num_ = screen_num;

    // 2. The screen of the connection setup.
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_num && roots.rem > 0; ++i) xcb_screen_next(&roots);
    const xcb_screen_t* screen = roots.data;
    w.root_ = screen->root;
    w.width_ = screen->width_in_pixels;
    w.height_ = screen->height_in_pixels;
    w.depth_ = screen->root_depth;
    const std::uint32_t black = screen->black_pixel;

    // 3, 4. The root window black, so that black shows once this window is gone.
    const std::uint32_t root_values[] = {XCB_BACK_PIXMAP_NONE, black};
    xcb_change_window_attributes(conn, w.root_, XCB_CW_BACK_PIXMAP | XCB_CW_BACK_PIXEL,
                                 root_values);
    check_connection(conn, {});
    xcb_clear_area(conn, 0, w.root_, 0, 0, w.width_, w.height_);
    check_connection(conn, {});
    flush(conn, {});

    // 5, 6. The window over the whole screen.
    const xcb_window_t window = generate_id(conn, "Failed to generate window ID");
    const std::uint32_t window_values[] = {
        black, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                   XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                   XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                   XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(conn, w.depth_, window, w.root_, 0, 0, w.width_, w.height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, window_values);
    check_connection(conn, "Failed to create window");
    w.window_ = window;

    // 7 to 9. Full screen for window managers that look at the property. Both atoms are asked
    // for before either answer is awaited: one round trip instead of two, the same requests in
    // the same order. The monitors are looked up next, so the RandR extension's data is asked
    // for along with them.
    const AtomRequest wm_state_request =
        intern_atom(conn, "_NET_WM_STATE", "Failed to intern _NET_WM_STATE",
                    "Failed to get _NET_WM_STATE reply");
    const AtomRequest fullscreen_request =
        intern_atom(conn, "_NET_WM_STATE_FULLSCREEN", "Failed to intern fullscreen atom",
                    "Failed to get fullscreen atom reply");
    xcb_prefetch_extension_data(conn, &xcb_randr_id);
    // The frame is offered to the server as shared memory once it is made: ask whether the
    // server can take it now, so that the answer is in by then.
    xcb_prefetch_extension_data(conn, &xcb_shm_id);
    const xcb_atom_t wm_state = atom_reply(conn, wm_state_request);
    const xcb_atom_t fullscreen = atom_reply(conn, fullscreen_request);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, wm_state, XCB_ATOM_ATOM, 32, 1,
                        &fullscreen);
    check_connection(conn, "Failed to set fullscreen property");

    // 10. No window manager frames, places or resizes it.
    const std::uint32_t override_redirect = 1;
    xcb_change_window_attributes(conn, window, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
    check_connection(conn, "Failed to set override redirect");

    // 11. The graphics context of every upload.
    w.gc_ = generate_id(conn, "Failed to generate GC ID");
    xcb_create_gc(conn, w.gc_, window, 0, nullptr);
    check_connection(conn, "Failed to create GC");

    // 12 to 14. The pointer shapes, white on black.
    const xcb_font_t font = generate_id(conn, "Failed to generate font ID");
    constexpr std::string_view font_name = "cursor";
    xcb_open_font(conn, font, font_name.size(), font_name.data());
    check_connection(conn, "Failed to open cursor font");
    for (std::size_t i = 0; i < kCursorGlyphs.size(); ++i) {
        const CursorGlyph& glyph = kCursorGlyphs[i];
        w.cursors_[i] = generate_id(conn, "Failed to generate cursor ID");
        xcb_create_glyph_cursor(conn, w.cursors_[i], font, font, glyph.source, glyph.source + 1,
                                65535, 65535, 65535, 0, 0, 0);
        check_connection(conn, glyph.failure);
    }
    xcb_close_font(conn, font);
    check_connection(conn, "Failed to close cursor font");

    // 15. The arrow to begin with.
    xcb_change_window_attributes(conn, window, XCB_CW_CURSOR,
                                 &w.cursors_[static_cast<int>(CursorKind::Default)]);
    check_connection(conn, "Failed to set initial cursor");

    // 16, 17. On screen, with the keyboard.
    xcb_map_window(conn, window);
    check_connection(conn, "Failed to map window");
    flush(conn, "Failed to flush X connection");
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    check_connection(conn, "Failed to set input focus");
    flush(conn, {});
    // A chunk in flight while the next is written: with the default send buffer (a few hundred
    // KiB) the server wakes several times for every chunk, and a whole frame then costs it
    // several times the copying it needs. Raised only, within what the system allows; a
    // failure only leaves the default.
    raise_send_buffer(conn, 2 * static_cast<int>(kMaxChunkBytes));
    // Frames go out in requests beyond the core protocol's limit; xcb enables BIG-REQUESTS at
    // the first of them. Ask now, so that the answer is in by the first frame.
    xcb_prefetch_maximum_request_length(conn);

    log::info(kTarget, "Created greeter window", {{"width", w.width_}, {"height", w.height_}});
    return w;
}

GreeterWindow::GreeterWindow(GreeterWindow&& other) noexcept
    : conn_(std::move(other.conn_)),
      screen_num_(other.screen_num_),
      root_(other.root_),
      window_(std::exchange(other.window_, XCB_NONE)),
      gc_(other.gc_),
      cursors_(other.cursors_),
      width_(other.width_),
      height_(other.height_),
      depth_(other.depth_),
      current_cursor_(other.current_cursor_),
      whole_upload_sequence_(other.whole_upload_sequence_),
      pack_buffer_(std::move(other.pack_buffer_)),
      shared_(std::exchange(other.shared_, {})) {}

GreeterWindow& GreeterWindow::operator=(GreeterWindow&& other) noexcept {
    if (this != &other) {
        GreeterWindow old(std::move(*this));
        conn_ = std::move(other.conn_);
        screen_num_ = other.screen_num_;
        root_ = other.root_;
        window_ = std::exchange(other.window_, XCB_NONE);
        gc_ = other.gc_;
        cursors_ = other.cursors_;
        width_ = other.width_;
        height_ = other.height_;
        depth_ = other.depth_;
        current_cursor_ = other.current_cursor_;
        whole_upload_sequence_ = other.whole_upload_sequence_;
        pack_buffer_ = std::move(other.pack_buffer_);
        shared_ = std::exchange(other.shared_, {});
    }
    return *this;
}

GreeterWindow::~GreeterWindow() {
    if (conn_ && window_ != XCB_NONE) {
        xcb_destroy_window(conn_.get(), window_);
        xcb_flush(conn_.get());
    }
}

void GreeterWindow::set_cursor(CursorKind kind) noexcept {
    if (kind == current_cursor_) return;
    xcb_change_window_attributes(conn_.get(), window_, XCB_CW_CURSOR,
                                 &cursors_[static_cast<int>(kind)]);
    xcb_flush(conn_.get());
    current_cursor_ = kind;
}

void GreeterWindow::take_focus() noexcept {
    xcb_set_input_focus(conn_.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    xcb_flush(conn_.get());
}

std::uint16_t GreeterWindow::send_region(std::span<const std::uint8_t> pixels, int stride,
                                         const PixelRect& rect, const ChunkPlan& plan) {
    std::uint16_t first = 0;
    xcb_connection_t* conn = conn_.get();
    const auto row_bytes = static_cast<std::size_t>(rect.width) * 4;
    // Whole rows lie one after the other in the surface: send them where they are.
    const bool contiguous = rect.x == 0 && row_bytes == static_cast<std::size_t>(stride);
    if (!contiguous) {
        const std::size_t needed =
            row_bytes * static_cast<std::size_t>(std::min(plan.rows, rect.height));
        if (pack_buffer_.size() < needed) pack_buffer_.resize(needed);
    }
    for (int i = 0; i < plan.count(); ++i) {
        const ChunkPlan::Chunk chunk = plan.chunk(i);
        const std::uint8_t* source = pixels.data() + static_cast<std::size_t>(chunk.y) * stride +
                                     static_cast<std::size_t>(rect.x) * 4;
        const std::size_t bytes = row_bytes * static_cast<std::size_t>(chunk.height);
        const std::uint8_t* data = source;
        if (!contiguous) {
            for (int row = 0; row < chunk.height; ++row)
                std::memcpy(pack_buffer_.data() + row * row_bytes,
                            source + static_cast<std::size_t>(row) * stride, row_bytes);
            data = pack_buffer_.data();
        }
        const xcb_void_cookie_t cookie = xcb_put_image(
            conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(rect.width),
            static_cast<std::uint16_t>(chunk.height), static_cast<std::int16_t>(rect.x),
            static_cast<std::int16_t>(chunk.y), 0, depth_, static_cast<std::uint32_t>(bytes), data);
        check_connection(conn, "Failed to put image chunk");
        if (i == 0) first = static_cast<std::uint16_t>(cookie.sequence);
    }
    return first;
}

bool GreeterWindow::server_shares_memory() {
    if (!shared_.offered) {
        xcb_connection_t* conn = conn_.get();
        // The segment goes to the server as a descriptor, which only a local socket carries;
        // xcb would close a connection of another kind that tried.
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const bool local = ::getsockname(xcb_get_file_descriptor(conn),
                                         reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                           address.ss_family == AF_UNIX;
        const xcb_query_extension_reply_t* extension =
            local ? xcb_get_extension_data(conn, &xcb_shm_id) : nullptr;
        shared_.offered = extension != nullptr && extension->present;
        if (!*shared_.offered)
            log::debug(kTarget, "No shared memory with the X server, frames go through PutImage",
                       {{"local", local}});
    }
    return *shared_.offered;
}

void GreeterWindow::share(const Renderer& frame) {
    if (frame.memory_id() == shared_.memory) return;
    xcb_connection_t* conn = conn_.get();
    if (shared_.segment != 0) {
        // The segment of an earlier frame; whatever the server still read from it is done
        // before the detach takes effect.
        xcb_shm_detach(conn, shared_.segment);
        shared_.segment = 0;
    }
    shared_.memory = frame.memory_id();
    shared_.attach.reset();
    shared_.attached = false;
    if (frame.memory_fd() < 0 || !server_shares_memory()) return;
    // xcb closes the descriptor it sends; the frame keeps its own.
    const int copy = ::fcntl(frame.memory_fd(), F_DUPFD_CLOEXEC, 0);
    const std::uint32_t segment = xcb_generate_id(conn);
    if (copy < 0 || segment == static_cast<std::uint32_t>(-1)) {
        if (copy >= 0) ::close(copy);
        return;
    }
    shared_.segment = segment;
    shared_.attach = xcb_shm_attach_fd_checked(conn, segment, copy, 1);
    // A request with a reply after it: the attach's answer is known once that reply is read,
    // without a round trip of its own.
    send_fence();
    xcb_flush(conn);
}

bool GreeterWindow::shared(const Renderer& frame) {
    share(frame);
    if (shared_.attach) {
        xcb_connection_t* conn = conn_.get();
        const XcbPtr<xcb_generic_error_t> error(xcb_request_check(conn, *shared_.attach));
        shared_.attach.reset();
        if (error || xcb_connection_has_error(conn) != 0) {
            log::info(kTarget, "Failed to attach shared memory, frames go through PutImage",
                      {{"error", x_request_error(conn, error.get()).message()}});
            shared_.segment = 0;
        } else {
            shared_.attached = true;
            log::debug(kTarget, "Frames go through shared memory");
        }
    }
    return shared_.attached;
}

Transport GreeterWindow::transport(const Renderer& frame) {
    return shared(frame) ? Transport::SharedMemory : Transport::PutImage;
}

void GreeterWindow::send_fence() {
    xcb_connection_t* conn = conn_.get();
    // One fence in flight: the newer one covers everything before it.
    if (shared_.fence) xcb_discard_reply(conn, shared_.fence->sequence);
    shared_.fence = xcb_get_input_focus(conn);
}

void GreeterWindow::wait_for_upload() noexcept {
    if (!shared_.fence) return;
    // No reply (a broken connection) also ends the wait; the next upload reports the error.
    std::free(xcb_get_input_focus_reply(conn_.get(), *shared_.fence, nullptr));
    shared_.fence.reset();
}

std::uint16_t GreeterWindow::send_shared(const Renderer& frame, const PixelRect& rect) {
    xcb_connection_t* conn = conn_.get();
    const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };
    const auto i16 = [](int v) { return static_cast<std::int16_t>(v); };
    // The source rectangle is cut out of the whole frame by the server: nothing is packed.
    const xcb_void_cookie_t cookie =
        xcb_shm_put_image(conn, window_, gc_, u16(frame.stride() / 4), u16(frame.height()),
                          u16(rect.x), u16(rect.y), u16(rect.width), u16(rect.height), i16(rect.x),
                          i16(rect.y), depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shared_.segment, 0);
    check_connection(conn, "Failed to put image chunk");
    return static_cast<std::uint16_t>(cookie.sequence);
}

bool GreeterWindow::by_reference(const PixelRect& rect, bool through_segment) noexcept {
    return through_segment && static_cast<std::uint64_t>(rect.width) * 4 * rect.height >
                                  kSmallRequestBytes - kPutImageHeaderBytes;
}

std::uint16_t GreeterWindow::send(const Renderer& frame, const PixelRect& rect,
                                  bool through_segment, const ChunkPlan& plan) {
    if (by_reference(rect, through_segment)) {
        // Drawing since the last flush must be in the pixels the server reads.
        frame.pixels();
        return send_shared(frame, rect);
    }
    return send_region(frame.pixels(), frame.stride(), rect, plan);
}

void GreeterWindow::flush_upload(bool referenced) {
    if (referenced) send_fence();
    flush(conn_.get(), "Failed to flush after put_image");
}

void GreeterWindow::put_image(const Renderer& frame) {
    const bool through_segment = shared(frame);
    const PixelRect whole{0, 0, frame.width(), frame.height()};
    whole_upload_sequence_ =
        send(frame, whole, through_segment, ChunkPlan::of(frame.width(), 0, frame.height()));
    flush_upload(by_reference(whole, through_segment));
}

bool GreeterWindow::repainted_since(const xcb_expose_event_t& event) const noexcept {
    if (!whole_upload_sequence_) return false;
    const auto distance = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(event.sequence - *whole_upload_sequence_));
    return distance < 0;
}

void GreeterWindow::put_region(const Renderer& frame, const PixelRect& rect) {
    const PixelRect inside = rect.clipped(frame.width(), frame.height());
    if (inside.empty()) return;
    const bool through_segment = shared(frame);
    send(frame, inside, through_segment,
         ChunkPlan::for_region(inside.width, inside.y, inside.height));
    flush_upload(by_reference(inside, through_segment));
}

void GreeterWindow::put_damage(const Renderer& frame, const Damage& damage) {
    if (damage.empty()) return;
    if (damage.whole()) {
        put_image(frame);
        return;
    }
    const bool through_segment = shared(frame);
    bool referenced = false;
    for (const PixelRect& rect : damage.rects()) {
        const PixelRect inside = rect.clipped(frame.width(), frame.height());
        if (inside.empty()) continue;
        send(frame, inside, through_segment,
             ChunkPlan::for_region(inside.width, inside.y, inside.height));
        referenced = referenced || by_reference(inside, through_segment);
    }
    flush_upload(referenced);
}

}  // namespace kelpdm::greeter
