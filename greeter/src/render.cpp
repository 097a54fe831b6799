/*
 * Keeps the frame's pixels and the record of what changed. PixelRect clamps every coordinate to a
 * wide range so that sums stay in int. Damage folds added rectangles into a few disjoint ones, or
 * into the whole frame. Renderer wraps a cairo ARGB32 surface over memory it maps itself when it
 * can: a sealed memory file, else populated private pages, else cairo's own buffer. Pixels owns
 * that mapping and its descriptor, and is declared before the surface so it is destroyed after it.
 */
#include "render.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "kelpdm/error.hpp"
#include "widgets/common.hpp"

namespace kelpdm::greeter {
namespace {

// Far beyond any 16-bit screen, and far from int's limits, so that sums of two never overflow.
constexpr long long kCoordinateLimit = 1LL << 28;

long long clamp_coordinate(long long value) {
    return std::clamp(value, -kCoordinateLimit, kCoordinateLimit);
}

// Clamps each edge before subtracting. An inverted or zero-width result becomes the empty {0, 0,
// 0, 0}, so every empty rectangle compares equal.
PixelRect from_edges(long long left, long long top, long long right, long long bottom) {
    left = clamp_coordinate(left);
    top = clamp_coordinate(top);
    right = clamp_coordinate(right);
    bottom = clamp_coordinate(bottom);
    if (right <= left || bottom <= top) return {};
    return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
            static_cast<int>(bottom - top)};
}

}  // namespace

PixelRect PixelRect::united(const PixelRect& other) const noexcept {
    // Any empty operand yields the other one, and two empties yield {0, 0, 0, 0}.
    if (other.empty()) return empty() ? PixelRect{} : *this;
    if (empty()) return other;
    return from_edges(std::min<long long>(x, other.x), std::min<long long>(y, other.y),
                      std::max(right(), other.right()), std::max(bottom(), other.bottom()));
}

PixelRect PixelRect::intersected(const PixelRect& other) const noexcept {
    if (empty() || other.empty()) return {};
    return from_edges(std::max<long long>(x, other.x), std::max<long long>(y, other.y),
                      std::min(right(), other.right()), std::min(bottom(), other.bottom()));
}

PixelRect PixelRect::clipped(int frame_width, int frame_height) const noexcept {
    return intersected({0, 0, frame_width, frame_height});
}

// An empty `other` is held even by an empty rectangle, so the rectangle's own emptiness is checked
// only after that.
bool PixelRect::contains(const PixelRect& other) const noexcept {
    if (other.empty()) return true;
    return !empty() && x <= other.x && y <= other.y && other.right() <= right() &&
           other.bottom() <= bottom();
}

// Built on intersected, so touching edges do not count. {0,0,10,10} and {10,0,5,5} share no pixel.
bool PixelRect::overlaps(const PixelRect& other) const noexcept {
    return !intersected(other).empty();
}

// With rect x = 10.3 and width 5.2 and margin 2: left = 10 - 2 = 8, right = ceil(15.5) + 2 = 18,
// giving x 8 and width 10.
PixelRect PixelRect::covering(const Rect& rect, int margin) noexcept {
    const double left = std::floor(rect.x) - margin;
    const double top = std::floor(rect.y) - margin;
    const double right = std::ceil(rect.x + rect.width) + margin;
    const double bottom = std::ceil(rect.y + rect.height) + margin;
    // NaN fails every comparison: such a rectangle covers nothing.
    if (!(left < right) || !(top < bottom)) return {};
    const auto limit = static_cast<double>(kCoordinateLimit);
    // Clamping before the conversion keeps huge or infinite values from an out-of-range
    // double-to-integer cast, which C++ leaves undefined.
    auto to_int = [&](double v) { return static_cast<long long>(std::clamp(v, -limit, limit)); };
    return from_edges(to_int(left), to_int(top), to_int(right), to_int(bottom));
}

// Negative sizes become 0. whole_rect_ is declared after the clamped fields, so it is built from
// them.
Damage::Damage(int frame_width, int frame_height) noexcept
    : frame_width_(std::max(frame_width, 0)),
      frame_height_(std::max(frame_height, 0)),
      whole_rect_{0, 0, frame_width_, frame_height_} {}

void Damage::add(const PixelRect& rect) {
    // Once whole, nothing more can be added.
    if (whole_) return;
    PixelRect pending = rect.clipped(frame_width_, frame_height_);
    if (pending.empty()) return;
    // Absorb every rectangle the new one overlaps or neatly extends; the union may reach
    // further ones, so look again until none is left.
    for (bool merged = true; merged;) {
        merged = false;
        for (auto it = rects_.begin(); it != rects_.end(); ++it) {
            const PixelRect joined = pending.united(*it);
            // Two rectangles merge when they overlap, or when their union is no bigger than both
            // apart. {0,0,10,10} with {10,0,10,10} unites to 200 <= 100 + 100 and merges.
            // {0,0,10,10} with {20,0,10,10} unites to 300 > 200 and stays separate.
            if (pending.overlaps(*it) || joined.area() <= pending.area() + it->area()) {
                pending = joined;
                // Erasing invalidates the iterator, hence the break and the rescan from the start.
                rects_.erase(it);
                merged = true;
                break;
            }
        }
    }
    rects_.push_back(pending);
    // bounds() still reads rects_ here, since whole_ is false while adding.
    if (rects_.size() > kMaxRects) {
        const PixelRect all = bounds();
        rects_.assign(1, all);
    }
    long long covered = 0;
    for (const PixelRect& r : rects_) covered += r.area();
    // Integer form of covered / frame >= 3/4. On a 100x100 frame, 7500 covered pixels give 30000
    // >= 30000, so the damage becomes whole.
    if (4 * covered >= 3 * whole_rect_.area()) add_whole();
}

void Damage::add_whole() noexcept {
    // A zero-size frame never turns whole, so its damage stays empty.
    whole_ = !whole_rect_.empty();
    rects_.clear();
}

void Damage::clear() noexcept {
    whole_ = false;
    rects_.clear();
}

std::span<const PixelRect> Damage::rects() const noexcept {
    // The span points into this object and is valid only while it lives unchanged.
    if (whole_) return {&whole_rect_, 1};
    return rects_;
}

PixelRect Damage::bounds() const noexcept {
    PixelRect all;
    for (const PixelRect& r : rects()) all = all.united(r);
    return all;
}

void Renderer::SurfaceDestroy::operator()(cairo_surface_t* surface) const noexcept {
    cairo_surface_destroy(surface);
}

namespace {

// The counter starts at 1, so 0 is left to mean no memory.
std::uint64_t next_memory_id() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace

// Only a real mapping gets an id, so a frame drawing into cairo's own buffer reports 0.
Renderer::Pixels::Pixels(void* data, std::size_t bytes, int fd) noexcept
    : data_(data), bytes_(bytes), fd_(fd), id_(data != nullptr ? next_memory_id() : 0) {}

Renderer::Pixels::Pixels(Pixels&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      id_(std::exchange(other.id_, 0)) {}

Renderer::Pixels& Renderer::Pixels::operator=(Pixels&& other) noexcept {
    if (this != &other) {
        // `old` takes this object's mapping and descriptor and releases them when the block ends,
        // after the new ones have been taken over.
        Pixels old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        fd_ = std::exchange(other.fd_, -1);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Renderer::Pixels::~Pixels() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    if (fd_ >= 0) ::close(fd_);
}

// The stride is read from the surface, so it is right whether cairo or this code allocated the
// buffer.
Renderer::Renderer(Pixels pixels, cairo_surface_t* surface, int width, int height) noexcept
    : pixels_(std::move(pixels)),
      surface_(surface),
      width_(width),
      height_(height),
      stride_(cairo_image_surface_get_stride(surface)) {}

namespace {

struct Mapping {
    void* data = nullptr;
    std::size_t bytes = 0;
    int fd = -1;
};

// A memory file of `bytes`, close-on-exec, mapped shared. Its size is sealed: the X server
// that maps it too, or anyone it passes the file to, can neither cut pages from under this
// mapping (a later touch would kill the greeter with SIGBUS) nor grow it. Nothing where the
// system has no memory files or any step fails.
Mapping memory_file(std::size_t bytes) {
    // Returns empty on any failure, closing the descriptor on each failing path after creation.
    // The caller then tries private memory.
    const int fd = ::memfd_create("kelpdm-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return {};
    // F_SEAL_SEAL stops anyone from changing the seals later, so the size stays fixed.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return {};
    }
    // MAP_SHARED makes writes visible to other holders of the file, and MAP_POPULATE makes the
    // pages present now.
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return {};
    }
    return {data, bytes, fd};
}

// The frame's pixels mapped with their pages made present at once. Every page is written by
// the first frame; one populating call costs far less than a fault for each of them (measured
// for a 1920 x 1080 frame on a virtual machine: 15-23 ms against 27-60 ms with the first
// paint's faults). In a memory file where that works, else private memory. Empty when the
// size does not suit cairo or the mapping fails: cairo then allocates (or reports the size)
// itself.
Mapping populated_pixels(int width, int height) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    // cairo gives -1 for a width it cannot hold. The division test keeps stride x height within
    // int; a stride of 7680 (1920 wide) allows up to 279620 rows.
    if (stride <= 0 || height <= 0 || height > std::numeric_limits<int>::max() / stride) {
        return {};
    }
    const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    // The memory file is preferred; private memory is used only when it fails.
    if (Mapping shared = memory_file(bytes); shared.data != nullptr) return shared;
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) return {};
    return {data, bytes, -1};
}

}  // namespace

Renderer Renderer::create(int width, int height) {
    // An empty mapping yields Pixels with null data, fd -1 and id 0.
    const Mapping mapping = populated_pixels(width, height);
    Pixels pixels(mapping.data, mapping.bytes, mapping.fd);
    // Fresh pages are zero: the frame starts transparent black, as cairo's own does.
    cairo_surface_t* surface = pixels.data() != nullptr
                                   ? cairo_image_surface_create_for_data(
                                         pixels.data(), CAIRO_FORMAT_ARGB32, width, height,
                                         cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width))
                                   : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // cairo reports failure through the status of the surface it returns, which still has to be
    // destroyed.
    const cairo_status_t status = cairo_surface_status(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        throw Error(cairo_status_to_string(status)).context("Failed to create Cairo surface");
    }
    // The surface does not own the borrowed pixels; pixels_ keeps them mapped until after it is
    // destroyed.
    return Renderer(std::move(pixels), surface, width, height);
}

std::span<const std::uint8_t> Renderer::pixels() const {
    cairo_surface_t* surface = surface_.get();
    // Flushing first makes pending cairo drawing land in the bytes being returned.
    cairo_surface_flush(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (status != CAIRO_STATUS_SUCCESS || data == nullptr) {
        Error error("Failed to get surface data");
        if (status != CAIRO_STATUS_SUCCESS)
            error = Error(cairo_status_to_string(status)).context("Failed to get surface data");
        throw error;
    }
    return {data, static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_)};
}

// cairo_create reports failure through the context's status, and the pointer frees that context
// when the throw unwinds.
CairoPtr Renderer::context() const {
    CairoPtr cr(cairo_create(surface_.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        throw Error(cairo_status_to_string(cairo_status(cr.get())))
            .context("Failed to create Cairo context");
    }
    return cr;
}

// Returns one uint32_t per pixel, row by row, for the clipped part only, and empty when nothing is
// inside. For inside {10,5,3,2} with stride 7680, the first row is read from byte 5 x 7680 + 40 =
// 38440.
std::vector<std::uint32_t> Renderer::read_rect(const PixelRect& rect) const {
    const PixelRect inside = rect.clipped(width_, height_);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(inside.area()));
    if (out.empty()) return out;
    const std::uint8_t* data = pixels().data();
    for (int row = 0; row < inside.height; ++row) {
        std::memcpy(out.data() + static_cast<std::size_t>(row) * inside.width,
                    data + static_cast<std::size_t>(inside.y + row) * stride_ + inside.x * 4,
                    static_cast<std::size_t>(inside.width) * 4);
    }
    return out;
}

void Renderer::write_rect(const PixelRect& rect, std::span<const std::uint32_t> pixels) {
    const PixelRect inside = rect.clipped(width_, height_);
    // Does nothing unless `pixels` holds exactly the clipped area, which may be smaller than the
    // requested rectangle.
    if (inside.empty() || pixels.size() != static_cast<std::size_t>(inside.area())) return;
    // Flushing first makes pending cairo drawing reach memory before the copy, so it cannot land
    // over it later.
    cairo_surface_flush(surface_.get());
    unsigned char* data = cairo_image_surface_get_data(surface_.get());
    if (data == nullptr) return;
    for (int row = 0; row < inside.height; ++row) {
        std::memcpy(data + static_cast<std::size_t>(inside.y + row) * stride_ + inside.x * 4,
                    pixels.data() + static_cast<std::size_t>(row) * inside.width,
                    static_cast<std::size_t>(inside.width) * 4);
    }
    // Only the written part is marked, so cairo drops only what it cached for those pixels.
    mark_dirty(inside);
}

void Renderer::mark_dirty() noexcept {
    cairo_surface_mark_dirty(surface_.get());
}

// cairo is given only the part inside the frame; a rectangle wholly outside marks nothing.
void Renderer::mark_dirty(const PixelRect& rect) noexcept {
    const PixelRect inside = rect.clipped(width_, height_);
    if (inside.empty()) return;
    cairo_surface_mark_dirty_rectangle(surface_.get(), inside.x, inside.y, inside.width,
                                       inside.height);
}

}  // namespace kelpdm::greeter
