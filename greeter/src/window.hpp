// The greeter's one X connection and its full-screen, override-redirect window: cursors, focus,
// and the upload of frames in PutImage chunks.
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

    // Uploads the whole frame straight from the surface's pixels, in chunks of whole rows of at
    // most 1 MiB, then flushes once. "Failed to put image chunk", "Failed to flush after
    // put_image".
    void put_image(const Renderer& frame);
    // True when an Expose event came from before the last whole-frame upload began, which has
    // sent every pixel since: such an exposure (the one that mapping the window gives, before
    // the first frame) needs nothing drawn. Sequence numbers compare modulo 2^16, as events
    // carry them.
    bool repainted_since(const xcb_expose_event_t& event) const noexcept;

    // Uploads one rectangle of the frame (clipped to it) in the chunks of ChunkPlan::for_region,
    // with one flush; nothing for an empty one.
    void put_region(const Renderer& frame, const PixelRect& rect);
    // Uploads what the damage names (the whole frame, or each of its rectangles) with one flush
    // at the end; nothing at all when it is empty. The damage is left as it is.
    void put_damage(const Renderer& frame, const Damage& damage);

  private:
    struct Disconnect {
        void operator()(xcb_connection_t* conn) const noexcept;
    };

    GreeterWindow() = default;
    // The PutImage requests of `plan` for the rectangle (inside the frame) of `pixels`, without
    // a flush; the sequence number of the first, in the 16 bits that events carry.
    std::uint16_t send_region(std::span<const std::uint8_t> pixels, int stride,
                              const PixelRect& rect, const ChunkPlan& plan);
    void flush_upload();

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
};

}  // namespace kelpdm::greeter
