/*
 * Tests how the frame's pixels are cut into upload requests, the integer pixel rectangles, the
 * damage tracker and the Renderer that owns the ARGB32 pixel memory. ChunkPlan turns a width and a
 * span of rows into (y, height) chunks under a byte budget. Damage clips each PixelRect to its
 * frame and merges what it collects. Renderer exposes a cairo surface, its packed pixel bytes and
 * a sealed memory file holding the same pages. Failures from cairo come back as Error objects
 * whose chain ends with cairo's own status text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kelpdm/error.hpp"
#include "render.hpp"
#include "widgets/common.hpp"
#include "window.hpp"

namespace kelpdm::greeter {
namespace {

// --- chunks of the upload ---

TEST(ChunkPlan, RowsPerChunkFitOneMebibyte) {
    // 1920 columns are 7680 bytes a row; 1 MiB / 7680 ≈ 136.5, so the plan rounds down to 136
    // whole rows.
    EXPECT_EQ(rows_per_chunk(1920), 136);
    EXPECT_EQ(rows_per_chunk(3840), 68);
    EXPECT_EQ(rows_per_chunk(1280), 204);
    // 65535 × 4 = 262140 bytes a row, and four such rows are 1048560 bytes, just under 1 MiB.
    EXPECT_EQ(rows_per_chunk(65535), 4);  // the widest 16-bit screen still sends whole rows
    // 262144 × 4 bytes is exactly 1 MiB, so one row fills the budget.
    EXPECT_EQ(rows_per_chunk(262144), 1);
    EXPECT_EQ(rows_per_chunk(1000000), 1);  // never zero rows
    // The byte bound is checked only for widths whose single row fits the budget, which is why
    // 262144 and 1000000 are left out of this list.
    for (int width : {1, 7, 1024, 1920, 2560, 3840, 5120, 65535})
        EXPECT_LE(static_cast<std::uint64_t>(rows_per_chunk(width)) * width * 4, kMaxChunkBytes)
            << width;
}

TEST(ChunkPlan, A1080pFrameIsEightRequestsTheLastOf128Rows) {
    const ChunkPlan plan = ChunkPlan::of(1920, 0, 1080);
    ASSERT_EQ(plan.count(), 8);
    // Seven full chunks of 136 rows reach row 952; the remaining 1080 − 952 = 128 rows form the
    // eighth.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(plan.chunk(i), (ChunkPlan::Chunk{i * 136, 136})) << i;
    EXPECT_EQ(plan.chunk(7), (ChunkPlan::Chunk{952, 128}));
}

TEST(ChunkPlan, A2160pFrameIs32RequestsOf68Rows) {
    const ChunkPlan plan = ChunkPlan::of(3840, 0, 2160);
    ASSERT_EQ(plan.count(), 32);
    EXPECT_EQ(plan.chunk(0), (ChunkPlan::Chunk{0, 68}));
    // 31 chunks of 68 rows end at row 2108, leaving 2160 − 2108 = 52 rows.
    EXPECT_EQ(plan.chunk(31), (ChunkPlan::Chunk{2108, 52}));
}

TEST(ChunkPlan, ARegionStartsAtItsRowAndCoversItExactly) {
    const ChunkPlan plan = ChunkPlan::of(300, 500, 1000);  // 873 rows per chunk
    ASSERT_EQ(plan.count(), 2);
    // 300 columns are 1200 bytes a row, and 1 MiB / 1200 rounds down to 873, so the second chunk
    // starts at 500 + 873 with the remaining 127 rows.
    EXPECT_EQ(plan.chunk(0), (ChunkPlan::Chunk{500, 873}));
    EXPECT_EQ(plan.chunk(1), (ChunkPlan::Chunk{1373, 127}));
    EXPECT_EQ(ChunkPlan::of(300, 0, 0).count(), 0);
    EXPECT_EQ(ChunkPlan::of(20, 10, 3).count(), 1);
}

TEST(ChunkPlan, RegionsBelowOneChunkGoInSmallRequests) {
    struct Case {
        int width, height;
        int rows, count;
    };
    // The cases follow one rule: a region of at most one chunk's bytes goes in requests of
    // floor(32744 / (4 × width)) rows, at least one row, while a larger region uses
    // rows_per_chunk. For example, 404 columns are 1616 bytes a row, so 32744 / 1616 gives 20
    // rows, and 324 rows then need 17 requests.
    const Case cases[] = {
        {344, 44, 23, 2},     // the password field's box: 32744 / 1376 rows a request
        {404, 324, 20, 17},   // the login panel
        {2, 24, 4093, 1},     // the caret
        {1920, 4, 4, 1},      // full-width rows, 30720 bytes: one request
        {1920, 100, 4, 25},   // 768000 bytes: still below a chunk
        {1920, 300, 136, 3},  // more than a chunk: the whole frame's rule
        {900, 1080, 291, 4}, {256, 1024, 1024, 1},  // exactly one chunk's bytes: one chunk
        {9000, 3, 1, 3},                            // a row beyond a small request still goes whole
    };
    for (const Case& c : cases) {
        // Starting at row 10 checks that chunks are offset from the region's top and not counted
        // from zero.
        const ChunkPlan plan = ChunkPlan::for_region(c.width, 10, c.height);
        EXPECT_EQ(plan.rows, c.rows) << c.width << "x" << c.height;
        EXPECT_EQ(plan.count(), c.count) << c.width << "x" << c.height;
        EXPECT_EQ(plan.chunk(0).y, 10);
        const ChunkPlan::Chunk last = plan.chunk(plan.count() - 1);
        EXPECT_EQ(last.y + last.height, 10 + c.height);
        // A small request fits the server's standing buffer, unless one row alone is larger.
        if (plan.rows != rows_per_chunk(c.width) && plan.rows > 1) {
            // The pixel bytes and the request header together stay within the budget: 344 columns
            // × 4 bytes × 23 rows is 31648 bytes before the header.
            EXPECT_LE(std::uint64_t{4} * c.width * plan.rows + kPutImageHeaderBytes,
                      kSmallRequestBytes);
        }
    }
    EXPECT_EQ(ChunkPlan::for_region(100, 0, 0).count(), 0);
}

// --- rectangles ---

TEST(PixelRect, UnionIntersectionAndClipping) {
    // Rectangles are {x, y, width, height}, and the right and bottom edges at x + width and y +
    // height lie outside.
    const PixelRect a{10, 20, 30, 40};  // columns 10..39, rows 20..59
    const PixelRect b{30, 50, 20, 20};  // columns 30..49, rows 50..69
    // The union is the bounding box: columns 10..49 and rows 20..69 give width 40 and height 50.
    EXPECT_EQ(a.united(b), (PixelRect{10, 20, 40, 50}));
    EXPECT_EQ(a.intersected(b), (PixelRect{30, 50, 10, 10}));
    EXPECT_TRUE(a.overlaps(b));
    // Sharing an edge is not overlapping.
    EXPECT_FALSE(a.overlaps(PixelRect{40, 20, 5, 5}));
    EXPECT_TRUE(a.intersected(PixelRect{40, 20, 5, 5}).empty());
    // An empty rectangle adds nothing to a union, wherever it lies.
    EXPECT_EQ(a.united(PixelRect{500, 500, 0, 9}), a);
    EXPECT_EQ(PixelRect{}.united(b), b);
    // Columns −5..14 clip to 0..14, so the origin moves to zero and the width drops to 15.
    EXPECT_EQ((PixelRect{-5, -5, 20, 20}.clipped(100, 100)), (PixelRect{0, 0, 15, 15}));
    EXPECT_EQ((PixelRect{90, 95, 20, 20}.clipped(100, 100)), (PixelRect{90, 95, 10, 5}));
    EXPECT_TRUE((PixelRect{100, 0, 5, 5}.clipped(100, 100)).empty());
    EXPECT_TRUE(a.contains(PixelRect{10, 20, 30, 40}));
    EXPECT_FALSE(a.contains(PixelRect{10, 20, 31, 40}));
    EXPECT_TRUE(a.contains(PixelRect{}));
}

TEST(PixelRect, CoveringRoundsOutwardsWithAMargin) {
    // Left and top edges are floored and right and bottom edges ceiled: 10.5 + 100 = 110.5 rounds
    // up to 111, which gives width 101 from x 10.
    EXPECT_EQ(PixelRect::covering(Rect{10.5, 20.25, 100.0, 40.0}, 0), (PixelRect{10, 20, 101, 41}));
    // A margin of 2 grows each side by 2, so x moves to 8 and width 100 becomes 104.
    EXPECT_EQ(PixelRect::covering(Rect{10.0, 20.0, 100.0, 40.0}, 2), (PixelRect{8, 18, 104, 44}));
    EXPECT_TRUE(PixelRect::covering(Rect{0.0, 0.0, std::nan(""), 5.0}).empty());
    // Coordinates far beyond the int range still give a non-empty rectangle, which clipping then
    // reduces to the frame.
    const PixelRect huge = PixelRect::covering(Rect{-1e300, -1e300, 2e300, 2e300});
    EXPECT_FALSE(huge.empty());
    EXPECT_EQ(huge.clipped(1920, 1080), (PixelRect{0, 0, 1920, 1080}));
}

// --- damage ---

TEST(Damage, StartsEmptyAndClears) {
    Damage damage(1920, 1080);
    EXPECT_TRUE(damage.empty());
    EXPECT_TRUE(damage.rects().empty());
    EXPECT_TRUE(damage.bounds().empty());
    damage.add(PixelRect{5, 5, 10, 10});
    EXPECT_FALSE(damage.empty());
    damage.clear();
    EXPECT_TRUE(damage.empty());
    damage.add_whole();
    damage.clear();
    EXPECT_TRUE(damage.empty());
    EXPECT_FALSE(damage.whole());
}

TEST(Damage, ClipsToTheFrameAndIgnoresWhatLiesOutside) {
    Damage damage(1920, 1080);
    // Columns −10..19 and rows 1070..1099 clip to 20 × 10 at the frame's bottom-left corner. The
    // next two adds lie wholly outside or have zero width, so they leave nothing.
    damage.add(PixelRect{-10, 1070, 30, 30});
    damage.add(PixelRect{1920, 0, 10, 10});
    damage.add(PixelRect{100, 100, 0, 50});
    ASSERT_EQ(damage.rects().size(), 1u);
    EXPECT_EQ(damage.rects()[0], (PixelRect{0, 1070, 20, 10}));
}

TEST(Damage, OverlappingAndAdjoiningRectanglesMergeDistantOnesStay) {
    Damage damage(1920, 1080);
    damage.add(PixelRect{100, 100, 50, 50});
    damage.add(PixelRect{120, 120, 50, 50});   // overlaps: merged into the bounding box
    damage.add(PixelRect{170, 100, 10, 70});   // adjoins along the whole edge: merged for free
    damage.add(PixelRect{1500, 900, 20, 30});  // far away: its own rectangle
    ASSERT_EQ(damage.rects().size(), 2u);
    // The first two rectangles merge into {100, 100, 70, 70}. The third starts at column 170,
    // exactly that box's right edge, and has the same rows 100..169, so their union adds no
    // uncovered pixels.
    EXPECT_EQ(damage.rects()[0], (PixelRect{100, 100, 80, 70}));
    EXPECT_EQ(damage.rects()[1], (PixelRect{1500, 900, 20, 30}));
    EXPECT_EQ(damage.bounds(), (PixelRect{100, 100, 1420, 830}));
    // A rectangle joining both pulls them into one.
    damage.add(PixelRect{150, 150, 1400, 800});
    ASSERT_EQ(damage.rects().size(), 1u);
    // The joining rectangle reaches column 1549 and row 949, so the merged box is 1450 × 850.
    EXPECT_EQ(damage.rects()[0], (PixelRect{100, 100, 1450, 850}));
}

TEST(Damage, RectanglesNeverOverlap) {
    Damage damage(1920, 1080);
    const PixelRect adds[] = {{0, 0, 10, 10},       {500, 0, 10, 10},  {5, 5, 500, 2},
                              {1000, 500, 4, 4},    {1002, 502, 9, 1}, {300, 900, 30, 30},
                              {1900, 1000, 40, 40}, {600, 600, 1, 1}};
    // After each add, the test checks the rectangle limit, containment in the frame and pairwise
    // disjointness. Disjointness makes the summed intersections an exact count of the covered
    // pixels of each earlier add.
    for (const PixelRect& r : adds) {
        damage.add(r);
        const auto rects = damage.rects();
        EXPECT_LE(rects.size(), Damage::kMaxRects);
        for (std::size_t i = 0; i < rects.size(); ++i) {
            EXPECT_TRUE(damage.frame().contains(rects[i]));
            for (std::size_t j = i + 1; j < rects.size(); ++j)
                EXPECT_FALSE(rects[i].overlaps(rects[j])) << i << " and " << j;
        }
        // Every pixel added is still covered.
        for (const PixelRect& earlier : adds) {
            // The loop stops at the current add by comparing addresses within the same array.
            if (&earlier > &r) break;
            const PixelRect inside = earlier.clipped(1920, 1080);
            long long covered = 0;
            for (const PixelRect& d : rects) covered += d.intersected(inside).area();
            EXPECT_EQ(covered, inside.area());
        }
    }
}

TEST(Damage, TooManyRectanglesCollapseIntoTheirBounds) {
    Damage damage(1920, 1080);
    // These are kMaxRects + 1 rectangles 200 pixels apart, none touching, so the last add goes
    // over the limit.
    for (int i = 0; i <= static_cast<int>(Damage::kMaxRects); ++i)
        damage.add(PixelRect{100 + 200 * i, 300, 10, 10});
    ASSERT_EQ(damage.rects().size(), 1u);
    // A width of 810 ends at column 909, the fifth rectangle's right edge, so this expectation
    // holds only while kMaxRects is 4.
    EXPECT_EQ(damage.rects()[0], (PixelRect{100, 300, 810, 10}));
    EXPECT_FALSE(damage.whole());
}

TEST(Damage, MostOfTheFrameBecomesTheWholeFrame) {
    Damage damage(100, 100);
    damage.add(PixelRect{0, 0, 100, 70});
    EXPECT_FALSE(damage.whole());
    damage.add(PixelRect{0, 70, 100, 5});
    // The adjoining strip merges into rows 0..74, which is 75% of the area and enough to flip to
    // the whole frame, while 70% was not.
    EXPECT_TRUE(damage.whole());
    ASSERT_EQ(damage.rects().size(), 1u);
    EXPECT_EQ(damage.rects()[0], (PixelRect{0, 0, 100, 100}));
    damage.add(PixelRect{1, 1, 1, 1});  // nothing beyond the whole frame
    EXPECT_EQ(damage.rects().size(), 1u);

    Damage exact(1920, 1080);
    exact.add(PixelRect{-1, -1, 3000, 3000});
    EXPECT_TRUE(exact.whole());
}

// --- the frame ---

TEST(Renderer, IsAnArgbSurfaceOfTheSizeWithPackedRows) {
    Renderer frame = Renderer::create(1920, 1080);
    EXPECT_EQ(frame.width(), 1920);
    EXPECT_EQ(frame.height(), 1080);
    // The stride is four bytes per column with no row padding, so pixels() spans exactly stride ×
    // height bytes.
    EXPECT_EQ(frame.stride(), 1920 * 4);
    EXPECT_EQ(cairo_image_surface_get_format(frame.surface()), CAIRO_FORMAT_ARGB32);
    const auto pixels = frame.pixels();
    EXPECT_EQ(pixels.size(), 1920u * 4 * 1080);
    // Transparent black before anything is drawn.
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Renderer, PixelsLieInASealedMemoryFileOfTheirOwnThatChildrenDoNotGet) {
    Renderer frame = Renderer::create(1920, 1080);
    const int fd = frame.memory_fd();
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor out of any program started through exec.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 1920 * 4 * 1080);
    const int seals = fcntl(fd, F_GET_SEALS);
    // The shrink and grow seals fix the file's size, and the seal on sealing stops anyone from
    // removing them.
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_EQ(ftruncate(fd, 4096), -1);  // nobody holding the file can cut the frame's pages
    // What is drawn is in the file: the server reads the same pages.
    cairo_t* cr = cairo_create(frame.surface());
    cairo_set_source_rgb(cr, 0.0, 0.0, 1.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Calling pixels() flushes the surface, so cairo's drawing is in memory before it is read
    // through the descriptor.
    frame.pixels();
    std::uint32_t first = 0;
    ASSERT_EQ(pread(fd, &first, 4, 0), 4);
    EXPECT_EQ(first, 0xFF0000FFu);

    // Each frame's memory is told apart, also once moved.
    const std::uint64_t id = frame.memory_id();
    EXPECT_NE(id, 0u);
    Renderer moved = std::move(frame);
    EXPECT_EQ(moved.memory_id(), id);
    EXPECT_EQ(moved.memory_fd(), fd);
    EXPECT_NE(Renderer::create(16, 16).memory_id(), id);
}

TEST(Renderer, PixelsShowWhatWasDrawnWithoutACopy) {
    Renderer frame = Renderer::create(64, 32);
    cairo_t* cr = cairo_create(frame.surface());
    cairo_set_source_rgb(cr, 1.0, 0.5, 0.0);
    cairo_rectangle(cr, 8, 4, 2, 1);
    cairo_fill(cr);
    // Read while the drawing context is still held: the flush is enough.
    const auto pixels = frame.pixels();
    EXPECT_EQ(pixels.data(), cairo_image_surface_get_data(frame.surface()));
    std::uint32_t pixel;
    std::memcpy(&pixel, pixels.data() + 4 * frame.stride() + 8 * 4, 4);
    // Green 0.5 × 255 = 127.5 rounds to 128, which is 0x80.
    EXPECT_EQ(pixel, 0xFFFF8000u);  // alpha, red, green, blue in the host's word
    std::memcpy(&pixel, pixels.data() + 4 * frame.stride() + 10 * 4, 4);
    // Column 10 lies just past the 2-wide rectangle at columns 8..9, so it is still transparent
    // black.
    EXPECT_EQ(pixel, 0u);
    cairo_destroy(cr);
}

TEST(Renderer, DirectWritesReachCairoAfterMarkDirty) {
    Renderer frame = Renderer::create(16, 16);
    auto* data = cairo_image_surface_get_data(frame.surface());
    const std::uint32_t red = 0xFFFF0000u;
    // Red goes straight into the surface memory at column 5, row 3, without passing through cairo.
    std::memcpy(data + 3 * frame.stride() + 4 * 5, &red, 4);
    frame.mark_dirty(PixelRect{5, 3, 1, 1});
    frame.mark_dirty(PixelRect{-100, -100, 5, 5});  // outside: nothing
    frame.mark_dirty();
    std::uint32_t read;
    std::memcpy(&read, frame.pixels().data() + 3 * frame.stride() + 4 * 5, 4);
    EXPECT_EQ(read, red);
}

TEST(Renderer, PixelsOfASurfaceInAnErrorStateAreAnError) {
    Renderer frame = Renderer::create(16, 16);
    // Marking a finished surface dirty puts it into an error state.
    cairo_surface_finish(frame.surface());
    frame.mark_dirty();
    ASSERT_NE(cairo_surface_status(frame.surface()), CAIRO_STATUS_SUCCESS);
    try {
        frame.pixels();
        FAIL() << "no error";
    } catch (const Error& e) {
        // The outer message comes from the Renderer, and the last entry of the chain is cairo's
        // status string.
        EXPECT_EQ(e.message(), "Failed to get surface data");
        EXPECT_EQ(e.chain().back(), "the target surface has been finished");
    }
}

TEST(Renderer, ASurfaceCairoCannotMakeIsAnError) {
    try {
        // A width of 100000 is more than cairo accepts for an image surface, so creation throws.
        Renderer::create(100000, 10);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to create Cairo surface");
        ASSERT_EQ(e.chain().size(), 2u);
        EXPECT_EQ(
            e.chain()[1],
            "invalid value (typically too big) for the size of the input (surface, pattern, etc.)");
    }
}

}  // namespace
}  // namespace kelpdm::greeter
