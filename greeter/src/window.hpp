// The greeter's one X connection and its full-screen, override-redirect window: cursors, focus,
// and the upload of frames: by reference through a shared segment (MIT-SHM) where the server
// offers it over a local connection, else in PutImage chunks.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelpdm::greeter {

class Damage;
class Renderer;
struct PixelRect;

enum class CursorKind { Default = 0, Text = 1, Pointer = 2 };

// How a frame's pixels reach the server.
enum class Transport {
    PutImage,      // copied into the requests, in chunks
    SharedMemory,  // read by the server from the frame's own memory, attached once
};

// Every PutImage of the whole frame carries at most this many bytes of pixels (whole rows);
// the X connection sends such requests through BIG-REQUESTS.
inline constexpr std::uint32_t kMaxChunkBytes = 1048576;

// A PutImage of a region smaller than one such chunk carries at most this many bytes, header
// included: the size of request the X server reads in its standing input buffer. A larger
// request after the server's buffer has held whole-frame chunks makes it grow and release the
// buffer again, which costs it far more than the copy (measured on Xvfb: a caret-sized box in
// one 60 KB request 0.4-2.4 ms of server time, in two requests 0.05 ms).
inline constexpr std::uint32_t kSmallRequestBytes = 32768;
inline constexpr std::uint32_t kPutImageHeaderBytes = 24;

// Rows of `width` 32-bit pixels per PutImage: floor(1 MiB / (width x 4)), at least one row.
// 1920 -> 136, 3840 -> 68.
int rows_per_chunk(int width) noexcept;

// The PutImage requests for `height` rows of `width` pixels starting at row `first_row`:
// chunk i covers rows first_row + i * rows onward, the last one what remains. Works out the
// chunks without allocating, so uploads and tests read the same numbers.
struct ChunkPlan {
    struct Chunk {
        int y = 0;       // first row, in frame rows
        int height = 0;  // rows in this request
        friend bool operator==(const Chunk&, const Chunk&) = default;
    };

    int first_row = 0;
    int height = 0;
    int rows = 1;  // rows per chunk

    // The whole frame's plan: rows_per_chunk(width) rows a request.
    static ChunkPlan of(int width, int first_row, int height) noexcept;
    // A region's plan: as `of` when it holds at least one whole chunk's bytes, else requests of
    // at most kSmallRequestBytes (at least one row each).
    static ChunkPlan for_region(int width, int first_row, int height) noexcept;
    int count() const noexcept { return height <= 0 ? 0 : (height + rows - 1) / rows; }
    Chunk chunk(int i) const noexcept;
};

class GreeterWindow {
  public:
    // Connects to the display named by DISPLAY, paints its root window black, creates the
    // full-screen window (override-redirect, _NET_WM_STATE_FULLSCREEN, the three glyph cursors),
    // maps it and takes the input focus; logs "Created greeter window". Failures throw
    // kelpdm::Error with the context of the failed step ("Failed to connect to X server", ...).
    static GreeterWindow create();

    GreeterWindow(GreeterWindow&& other) noexcept;
    GreeterWindow& operator=(GreeterWindow&& other) noexcept;
    GreeterWindow(const GreeterWindow&) = delete;
    GreeterWindow& operator=(const GreeterWindow&) = delete;
    // DestroyWindow and a flush, errors ignored; then the connection closes.
    ~GreeterWindow();

    // The connection, for reading events and for monitor detection; used by one thread only.
    xcb_connection_t* conn() const noexcept { return conn_.get(); }
    int screen_num() const noexcept { return screen_num_; }
    // The root window of screen_num().
    xcb_window_t root() const noexcept { return root_; }
    xcb_window_t window() const noexcept { return window_; }
    std::uint16_t width() const noexcept { return width_; }
    std::uint16_t height() const noexcept { return height_; }
    std::uint8_t depth() const noexcept { return depth_; }
    CursorKind current_cursor() const noexcept { return current_cursor_; }

    // Shows that pointer shape; sends nothing when it is already shown. Errors are ignored.
    void set_cursor(CursorKind kind) noexcept;
    // Takes the input focus back (after a FocusOut): SetInputFocus, revert-to PointerRoot, and
    // a flush; errors are ignored.
    void take_focus() noexcept;

    // Offers the frame's memory to the server as a shared segment: MIT-SHM's AttachFd,
    // read-only, a checked request whose answer is awaited at the frame's first upload (sent
    // early, it is in by then). Nothing is attached when the frame's pixels lie in private
    // memory, the connection is not a local socket (a remote display cannot map the greeter's
    // memory) or the server has no MIT-SHM; a failed attach is logged. The frame is then
    // uploaded with PutImage. One frame is shared at a time: another one replaces it. An
    // upload of a frame not offered yet offers it first.
    void share(const Renderer& frame);
    // The transport of the frame's uploads (awaits the answer to its attach).
    Transport transport(const Renderer& frame);
    // Returns once the server has read the pixels of every upload sent so far, so that drawing
    // into the frame cannot change what an upload still in flight shows; call it before drawing.
    // A shared upload is followed by a GetInputFocus in the same flush, whose reply, long in by
    // the next frame, is what this reads; after PutImage (the pixels went in the request) and
    // when there is nothing in flight it returns at once.
    void wait_for_upload() noexcept;

    // Uploads the whole frame straight from the surface's pixels, then flushes once: one
    // ShmPutImage when the frame is shared, else chunks of whole rows of at most 1 MiB.
    // "Failed to put image chunk", "Failed to flush after put_image".
    void put_image(const Renderer& frame);
    // True when an Expose event came from before the last whole-frame upload began, which has
    // sent every pixel since: such an exposure (the one that mapping the window gives, before
    // the first frame) needs nothing drawn. Sequence numbers compare modulo 2^16, as events
    // carry them.
    bool repainted_since(const xcb_expose_event_t& event) const noexcept;

    // Uploads one rectangle of the frame (clipped to it) with one flush: one ShmPutImage of just
    // that rectangle when the frame is shared and the rectangle holds more than one small
    // request's bytes, else the chunks of ChunkPlan::for_region; nothing for an empty one.
    void put_region(const Renderer& frame, const PixelRect& rect);
    // Uploads what the damage names (the whole frame, or each of its rectangles) with one flush
    // at the end; nothing at all when it is empty. The damage is left as it is.
    void put_damage(const Renderer& frame, const Damage& damage);

  private:
    struct Disconnect {
        void operator()(xcb_connection_t* conn) const noexcept;
    };

    GreeterWindow() = default;
    // The shared segment of one frame and the uploads through it.
    struct Shared {
        std::uint64_t memory = 0;                 // the frame's memory_id(); 0: none offered yet
        std::uint32_t segment = 0;                // the MIT-SHM segment id; 0: nothing attached
        std::optional<xcb_void_cookie_t> attach;  // the answer not yet looked at
        bool attached = false;
        // The GetInputFocus sent after the last shared upload (or the attach), not yet read.
        std::optional<xcb_get_input_focus_cookie_t> fence;
        std::optional<bool> offered;  // whether the server can map our memory; asked once
    };

    // Whether the server takes frames by reference here: MIT-SHM, over a local socket.
    bool server_shares_memory();
    // The frame's uploads go through the segment: offered and attached.
    bool shared(const Renderer& frame);
    // The rectangle (inside the frame) in one ShmPutImage, without a flush; its sequence number.
    std::uint16_t send_shared(const Renderer& frame, const PixelRect& rect);
    // The PutImage requests of `plan` for the rectangle (inside the frame) of `pixels`, without
    // a flush; the sequence number of the first, in the 16 bits that events carry.
    std::uint16_t send_region(std::span<const std::uint8_t> pixels, int stride,
                              const PixelRect& rect, const ChunkPlan& plan);
    // Whether a rectangle of a shared frame goes by reference. One that fits a small request
    // (kSmallRequestBytes) is copied into a PutImage instead, like the caret's strip at every
    // blink: the copy of a few hundred bytes costs less than the fence that a shared upload
    // needs before the next drawing, whose reply wakes the idle greeter once more per blink
    // (measured on Xvfb: 2 wakeups a blink instead of 1, a quarter more idle CPU of greeter and
    // server together).
    static bool by_reference(const PixelRect& rect, bool through_segment) noexcept;
    // A region of either transport, without a flush; the sequence number of its first request.
    std::uint16_t send(const Renderer& frame, const PixelRect& rect, bool through_segment,
                       const ChunkPlan& plan);
    // The fence when something went by reference, then the flush.
    void flush_upload(bool referenced);
    void send_fence();

    std::unique_ptr<xcb_connection_t, Disconnect> conn_;
    int screen_num_ = 0;
    xcb_window_t root_ = XCB_NONE;
    xcb_window_t window_ = XCB_NONE;
    xcb_gcontext_t gc_ = XCB_NONE;
    std::array<xcb_cursor_t, 3> cursors_{};
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::uint8_t depth_ = 0;
    CursorKind current_cursor_ = CursorKind::Default;
    // The first request of the last whole-frame upload; none before the first.
    std::optional<std::uint16_t> whole_upload_sequence_;
    // Rows of a region narrower than the frame, packed for PutImage; grown on demand up to one
    // chunk (1 MiB at most) and reused, so uploads allocate nothing once it has its size.
    std::vector<std::uint8_t> pack_buffer_;
    Shared shared_;
};

}  // namespace kelpdm::greeter
