// The frame buffer the event loop draws into, and the bookkeeping of which part of it changed
// since the last upload.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelpdm::greeter {

struct Rect;

// A rectangle of whole frame pixels: columns x .. x + width - 1, rows y .. y + height - 1.
// Empty when either side is 0 or less.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const noexcept { return width <= 0 || height <= 0; }
    // One past the last column and row.
    long long right() const noexcept { return static_cast<long long>(x) + width; }
    long long bottom() const noexcept { return static_cast<long long>(y) + height; }
    long long area() const noexcept { return empty() ? 0 : static_cast<long long>(width) * height; }

    // The smallest rectangle holding both; an empty one adds nothing.
    PixelRect united(const PixelRect& other) const noexcept;
    // The pixels in both; empty ({0, 0, 0, 0}) when they do not overlap.
    PixelRect intersected(const PixelRect& other) const noexcept;
    // The part inside a frame of that size.
    PixelRect clipped(int frame_width, int frame_height) const noexcept;
    // True when `other` lies wholly inside (an empty `other` always does).
    bool contains(const PixelRect& other) const noexcept;
    // True when they have a pixel in common.
    bool overlaps(const PixelRect& other) const noexcept;

    // Every pixel that drawing inside a widget's rectangle can change: its edges rounded
    // outwards to whole pixels, widened by `margin` pixels on each side for antialiasing,
    // strokes that straddle the outline and shadows.
    static PixelRect covering(const Rect& rect, int margin = 2) noexcept;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// What has to be redrawn and uploaded before the screen shows the current state: nothing, the
// whole frame, or a few rectangles. A rectangle that overlaps another, or whose union with it
// is no larger than the two apart (neighbours along a common edge), is merged into that union,
// so the rectangles never overlap (each pixel is redrawn and sent once); beyond kMaxRects they
// collapse into their bounding box, and once they cover three quarters of the frame or more,
// the damage is the whole frame.
class Damage {
  public:
    static constexpr std::size_t kMaxRects = 4;

    Damage(int frame_width, int frame_height) noexcept;

    bool empty() const noexcept { return !whole_ && rects_.empty(); }
    bool whole() const noexcept { return whole_; }

    // Adds a rectangle, clipped to the frame; an empty one (or one outside) changes nothing.
    void add(const PixelRect& rect);
    void add(const Rect& rect) { add(PixelRect::covering(rect)); }
    void add_whole() noexcept;
    // After an upload: nothing is pending.
    void clear() noexcept;

    // The rectangles to redraw, disjoint and inside the frame: {the frame} when whole, none
    // when empty.
    std::span<const PixelRect> rects() const noexcept;
    // The smallest rectangle holding all of them (empty when nothing is pending).
    PixelRect bounds() const noexcept;
    PixelRect frame() const noexcept { return {0, 0, frame_width_, frame_height_}; }

  private:
    int frame_width_;
    int frame_height_;
    bool whole_ = false;
    PixelRect whole_rect_;
    std::vector<PixelRect> rects_;
};

struct CairoDestroy {
    void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDestroy>;

// The frame: a premultiplied 32-bit ARGB image surface of the screen's size, one per run.
// Its pixels are uploaded straight from the surface (GreeterWindow::put_image), never copied.
// They lie in a memory file of their own where the system offers one, which the window can
// share with a local X server (MIT-SHM), so that uploads send rectangles by reference.
class Renderer {
  public:
    // "Failed to create Cairo surface" (with cairo's status below it) when cairo cannot make
    // the surface.
    static Renderer create(int width, int height);

    cairo_surface_t* surface() const noexcept { return surface_.get(); }
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    // Bytes from one row to the next (4 x width for this format).
    int stride() const noexcept { return stride_; }

    // The memory file holding exactly the stride x height bytes of the pixels (close-on-exec,
    // sealed against shrinking and growing, so that no holder of it can take pages from under
    // the mapping); -1 when the pixels lie in private memory. Owned by the frame.
    int memory_fd() const noexcept { return pixels_.fd(); }
    // Tells this frame's pixels from those of every other frame of the process, even one made
    // later at the same address: 0 for none, never used twice.
    std::uint64_t memory_id() const noexcept { return pixels_.id(); }

    // Flushes pending drawing into the pixels and returns all stride x height bytes of them;
    // valid until the surface is next drawn on. "Failed to get surface data" when the surface
    // is in an error state.
    std::span<const std::uint8_t> pixels() const;

    // A drawing context on the surface; "Failed to create Cairo context" (with cairo's status
    // below it) when cairo cannot make one.
    CairoPtr context() const;

    // The pixels of a rectangle inside the frame, row after row, and back: what a later copy
    // puts in is what a drawing left there.
    std::vector<std::uint32_t> read_rect(const PixelRect& rect) const;
    void write_rect(const PixelRect& rect, std::span<const std::uint32_t> pixels);

    // After writing into the pixels directly: cairo must not rely on what it cached.
    void mark_dirty() noexcept;
    void mark_dirty(const PixelRect& rect) noexcept;

  private:
    struct SurfaceDestroy {
        void operator()(cairo_surface_t* surface) const noexcept;
    };

    // The surface's pixels when the frame maps them itself; unmapped after the surface is gone.
    class Pixels {
      public:
        Pixels() = default;
        // `fd`: the memory file mapped there, or -1; taken over.
        Pixels(void* data, std::size_t bytes, int fd) noexcept;
        Pixels(Pixels&& other) noexcept;
        Pixels& operator=(Pixels&& other) noexcept;
        ~Pixels();
        unsigned char* data() const noexcept { return static_cast<unsigned char*>(data_); }
        int fd() const noexcept { return fd_; }
        std::uint64_t id() const noexcept { return id_; }

      private:
        void* data_ = nullptr;
        std::size_t bytes_ = 0;
        int fd_ = -1;
        std::uint64_t id_ = 0;
    };

    Renderer(Pixels pixels, cairo_surface_t* surface, int width, int height) noexcept;

    Pixels pixels_;
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface_;
    int width_;
    int height_;
    int stride_;
};

}  // namespace kelpdm::greeter
