/*
 * Tests how the greeter finds, decodes, caches and draws user avatars, and the initials-on-hue
 * circle shown when no picture is usable. Candidate paths run from the home directory's face files
 * to the icon directory. AvatarCache tries them in order, remembers per name the first that
 * decodes or the miss, and scales the picture to a square ARGB surface that render_avatar_image
 * clips to a circle. Pictures are made in memory with the image_fixtures helpers and written into
 * temporary directories. Pixel checks read cairo's native ARGB words back.
 */
#include "avatar.hpp"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "image_fixtures.hpp"
#include "kelpdm/error.hpp"
#include "kelpdm_test/log_capture.hpp"

namespace kelpdm::greeter {
namespace {

using fixtures::Bytes;
using fixtures::encode;
using fixtures::make_image;
using fixtures::solid;
using fixtures::TempDir;
using fixtures::write_file;

// --- where pictures are looked for ---------------------------------------------------------

TEST(AvatarCandidates, HomeFilesFirstThenTheAccountsServiceIcon) {
    // Order matters: the four home files come before the icon directory's file named after the
    // user.
    const std::vector<std::filesystem::path> expected = {
        "/home/ann/.face", "/home/ann/.face.icon", "/home/ann/.face.png",
        "/home/ann/.config/face.png", "/icons/ann"};
    EXPECT_EQ(avatar_candidates("ann", "/home/ann", "/icons"), expected);
    EXPECT_EQ(avatar_candidates("ann", std::nullopt, "/icons"),
              std::vector<std::filesystem::path>{"/icons/ann"});
    // With no icon directory given, the AccountsService default is used.
    EXPECT_EQ(avatar_candidates("ann", std::nullopt),
              std::vector<std::filesystem::path>{"/var/lib/AccountsService/icons/ann"});
}

TEST(AvatarCandidates, NamesThatWouldLeaveTheIconDirectoryAreNotLookedUpThere) {
    // No home is given, and each of these names is empty, a dot name or holds a slash, so none is
    // joined to the icon directory and the list is empty.
    for (const char* name : {"", ".", "..", "../etc/shadow", "a/b", "/abs"}) {
        EXPECT_TRUE(avatar_candidates(name, std::nullopt, "/icons").empty()) << name;
    }
}

// --- the cache -----------------------------------------------------------------------------

class AvatarCacheTest : public ::testing::Test {
  protected:
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path icons() const { return dir_ / "icons"; }
    // The home as the optional string that get takes.
    std::optional<std::string> home_text() const { return home().string(); }

    void put(const std::filesystem::path& path, const RgbaImage& image, const char* type = "png") {
        // The flag passed to encode is false only for jpeg and bmp.
        write_file(path,
                   encode(image, type, std::string(type) != "jpeg" && std::string(type) != "bmp"));
    }

    // The colour of the middle of a cached picture, as a premultiplied ARGB word.
    static std::uint32_t middle(const AvatarPicture* picture) {
        cairo_surface_t* s = picture->surface();
        // Flushing makes pending drawing visible in the raw data. The row is found by stride,
        // which can exceed width times four.
        cairo_surface_flush(s);
        const auto* row = cairo_image_surface_get_data(s) +
                          cairo_image_surface_get_stride(s) * (picture->height() / 2);
        return reinterpret_cast<const std::uint32_t*>(row)[picture->width() / 2];
    }

    TempDir dir_;
    // Declared after dir_, so icons() reads an initialised directory when the cache is built.
    AvatarCache cache_{128, icons()};
};

TEST_F(AvatarCacheTest, FindsAPngStoredAsDotFace) {
    put(home() / ".face", solid(300, 200, 0, 0, 255));
    const AvatarPicture* picture = cache_.get("ann", home_text());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width(), 128u);
    EXPECT_EQ(picture->height(), 128u);
    EXPECT_EQ(cairo_image_surface_get_format(picture->surface()), CAIRO_FORMAT_ARGB32);
    // A 300 x 200 picture still comes out 128 square. 0xff0000ff is opaque blue, since blue is the
    // low byte.
    EXPECT_EQ(middle(picture), 0xff0000ffu);
}

struct OrderCase {
    const char* name;
    std::vector<std::string> present;  // relative to the scratch directory
    std::string winner;
};

TEST_F(AvatarCacheTest, TakesTheFirstCandidateThatDecodes) {
    const std::vector<OrderCase> cases = {
        {"a", {"home/.face", "home/.face.icon"}, "home/.face"},
        {"b", {"home/.face.icon", "home/.face.png"}, "home/.face.icon"},
        {"c", {"home/.face.png", "home/.config/face.png"}, "home/.face.png"},
        {"d", {"home/.config/face.png", "icons/d"}, "home/.config/face.png"},
        {"e", {"icons/e"}, "icons/e"},
    };
    std::uint8_t shade = 10;
    // Each case has its own scratch directory and cache, so earlier cases leave no files or
    // remembered misses.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        AvatarCache cache(16, scratch / "icons");
        std::uint32_t expected = 0;
        for (const auto& rel : c.present) {
            // Every file gets a distinct red shade, so the middle pixel tells which file won. For
            // example, case a writes 11 then 12 and expects 0xff0b0000 from .face.
            ++shade;
            put(scratch / rel, solid(20, 20, shade, 0, 0));
            if (rel == c.winner) expected = 0xff000000u | (std::uint32_t(shade) << 16);
        }
        // The case name is also the user name, which is how icons/d and icons/e are matched.
        const AvatarPicture* picture = cache.get(c.name, (scratch / "home").string());
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(middle(picture), expected);
    }
}

TEST_F(AvatarCacheTest, DamagedOrHostileFilesFallThroughToTheNext) {
    const Bytes png = encode(solid(40, 40, 0, 200, 0), "png");
    // Each candidate is broken in a different way: a PNG cut in half, a directory, a FIFO with no
    // writer, and a symlink to an endless device. All must be passed over so that the icon file is
    // reached.
    write_file(home() / ".face", Bytes(png.begin(), png.begin() + long(png.size() / 2)));
    std::filesystem::create_directories(home() / ".face.icon");
    ASSERT_EQ(::mkfifo((home() / ".face.png").c_str(), 0600), 0);
    std::filesystem::create_directories(home() / ".config");
    std::filesystem::create_symlink("/dev/zero", home() / ".config/face.png");
    put(icons() / "ann", solid(40, 40, 0, 200, 0));
    const AvatarPicture* picture = cache_.get("ann", home_text());
    ASSERT_NE(picture, nullptr);
    // 0xc8 is the 200 of the icon file's green.
    EXPECT_EQ(middle(picture), 0xff00c800u);
}

// A valid PNG of w x h pixels of one colour (RGB), deflated row by row: small on disk however
// large the picture.
Bytes flat_png(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Writes v most significant byte first, as PNG stores lengths, sizes and CRCs.
    const auto be32 = [](Bytes& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
    };
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // A chunk is its length, type and data, then a CRC computed over the type and data only.
    const auto chunk = [&](const char* type, const Bytes& data) {
        be32(png, std::uint32_t(data.size()));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        be32(png, std::uint32_t(::crc32(0, body.data(), uInt(body.size()))));
    };
    Bytes ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
    chunk("IHDR", ihdr);
    // Each scanline is a filter byte, left zero for no filter, followed by w RGB triples.
    Bytes row(1 + std::size_t(w) * 3);
    for (std::size_t x = 0; x < w; ++x) {
        row[1 + 3 * x] = r;
        row[2 + 3 * x] = g;
        row[3 + 3 * x] = b;
    }
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    Bytes idat;
    std::vector<std::uint8_t> out(1 << 16);
    // The first h passes feed the same row with no flush. One extra pass with empty input then
    // finishes the stream.
    for (std::uint32_t y = 0; y <= h; ++y) {
        z.next_in = row.data();
        z.avail_in = y < h ? uInt(row.size()) : 0;
        const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
        // A completely filled output buffer may mean more output is pending, so deflate is called
        // again until it leaves room.
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, flush);
            idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return png;
}

TEST_F(AvatarCacheTest, PicturesBeyondTheAvatarLimitArePassedOverWithALogLine) {
    // Captures the avatar target's info lines so the skip message can be checked.
    kelpdm::test::LogCapture log("kelpdm_greeter::avatar=info");
    // 8192 x 8192 (a few hundred KiB on disk): passed over for initials, before decoding.
    const Bytes big = flat_png(8192, 8192, 0, 0, 200);
    // Identical rows compress well, so the file stays under 1 MiB while declaring 8192 * 8192 =
    // 67108864 pixels.
    ASSERT_LT(big.size(), std::size_t(1) << 20);
    write_file(home() / ".face", big);
    AvatarCache cache(128, icons());
    // Null means the caller falls back to initials.
    EXPECT_EQ(cache.get("ann", home_text()), nullptr);
    const auto lines = log.lines();
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Avatar picture beyond the size limit, passed over") != std::string::npos;
    });
    ASSERT_NE(line, lines.end());
    EXPECT_NE(line->find((home() / ".face").string()), std::string::npos) << *line;
    EXPECT_NE(line->find("8192x8192"), std::string::npos) << *line;

    // The next candidate is still tried; one within the limit shows.
    write_file(home() / ".face.icon", flat_png(1024, 1024, 0, 200, 0));
    // A fresh cache is needed because the first one has remembered the miss for ann.
    AvatarCache again(128, icons());
    const AvatarPicture* picture = again.get("ann", home_text());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(middle(picture), 0xff00c800u);
}

TEST_F(AvatarCacheTest, ALargeJpegIsDecodedReducedAndShows) {
    // 4000 x 3000: beyond the avatar limit in full, within it at 1/8 (500 x 375).
    put(home() / ".face",
        make_image(4000, 3000,
                   [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
                       p[0] = x < 2000 ? 250 : 0;  // the centred square is half red, half blue
                       p[1] = 0;
                       p[2] = x < 2000 ? 0 : 250;
                       p[3] = 255;
                   }),
        "jpeg");
    // Pixels 10 and 117 on row 64 lie left and right of the 128-pixel result's middle. The bounds
    // are loose because JPEG is lossy.
    const AvatarPicture* picture = cache_.get("ann", home_text());
    ASSERT_NE(picture, nullptr);
    cairo_surface_t* s = picture->surface();
    cairo_surface_flush(s);
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        cairo_image_surface_get_data(s) + cairo_image_surface_get_stride(s) * 64);
    EXPECT_GT((row[10] >> 16) & 0xff, 230u);  // red on the left
    EXPECT_GT(row[117] & 0xff, 230u);         // blue on the right
}

TEST_F(AvatarCacheTest, NothingUsableMeansInitials) {
    write_file(home() / ".face", Bytes{'n', 'o', 'p', 'e'});
    // A valid 1 x 1 BMP, while .face is not an image at all. With max_pixels at zero, even one
    // pixel is over the limit.
    put(home() / ".face.icon", solid(1, 1, 9, 9, 9), "bmp");
    // A picture over the size limit is as good as none.
    AvatarCache strict(128, icons(), DecodeLimits{.max_pixels = 0});
    EXPECT_EQ(strict.get("ann", home_text()), nullptr);
    // There is no home and no icon file for this name, so nothing is found.
    EXPECT_EQ(cache_.get("nobody", std::nullopt), nullptr);
}

TEST_F(AvatarCacheTest, EachNameIsSearchedOnlyOnce) {
    // The miss is remembered, so the picture written next is not seen.
    EXPECT_EQ(cache_.get("ann", home_text()), nullptr);
    put(home() / ".face", solid(20, 20, 1, 2, 3));
    // Added after the first look: not noticed during this run.
    EXPECT_EQ(cache_.get("ann", home_text()), nullptr);

    put(icons() / "bob", solid(20, 20, 1, 2, 3));
    const AvatarPicture* first = cache_.get("bob", std::nullopt);
    ASSERT_NE(first, nullptr);
    // The file is removed after the first lookup, to show that the decoded picture is held rather
    // than reread.
    std::filesystem::remove(icons() / "bob");
    // Removed afterwards, or asked for with another home: the same decoded picture.
    EXPECT_EQ(cache_.get("bob", std::nullopt), first);
    // The entry is found by name alone; a different home passed later is not consulted.
    EXPECT_EQ(cache_.get("bob", home_text()), first);
}

TEST_F(AvatarCacheTest, PicturesSurviveLaterEntries) {
    put(icons() / "u0", solid(8, 8, 50, 60, 70));
    const AvatarPicture* first = cache_.get("u0", std::nullopt);
    ASSERT_NE(first, nullptr);
    // Two hundred further names, all misses, must leave the first entry at the same address, since
    // get hands out raw pointers.
    for (int i = 1; i < 200; ++i) cache_.get("u" + std::to_string(i), std::nullopt);
    EXPECT_EQ(cache_.get("u0", std::nullopt), first);
    // 0x32, 0x3c and 0x46 are the 50, 60 and 70 given to solid.
    EXPECT_EQ(middle(first), 0xff323c46u);
}

TEST_F(AvatarCacheTest, DecodesEveryFormatByContent) {
    for (const char* type : {"png", "jpeg", "bmp", "webp"}) {
        SCOPED_TRACE(type);
        TempDir scratch;
        AvatarCache cache(32, scratch / "icons");
        // Every format is saved as .face, so the decoder must go by content and not by the file
        // name.
        write_file(scratch / "home/.face",
                   encode(solid(48, 30, 255, 255, 255), type, std::string(type) == "png"));
        const AvatarPicture* picture = cache.get("ann", (scratch / "home").string());
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(middle(picture), 0xffffffffu);
    }
}

TEST_F(AvatarCacheTest, NamesAndHomesWithAnInnerNulFindNothing) {
    // Read only up to the NUL, "abc\0x" would be "abc" and "<home>/.face\0x/..." the file
    // "<home>/.face": each candidate that holds a NUL is passed over.
    put(icons() / "abc", solid(20, 20, 1, 2, 3));
    put(home() / ".face", solid(20, 20, 1, 2, 3));
    // The explicit length keeps the NUL and the x inside the string.
    EXPECT_EQ(cache_.get(std::string("abc\0x", 5), std::nullopt), nullptr);
    EXPECT_EQ(cache_.get("ann", (home() / ".face").string() + std::string("\0x", 2)), nullptr);
    EXPECT_NE(cache_.get("abc", std::nullopt), nullptr);
}

TEST_F(AvatarCacheTest, AnimatedWebpShowsItsFirstFrame) {
    write_file(home() / ".face",
               fixtures::animated_webp({solid(40, 40, 0, 200, 0), solid(40, 40, 200, 0, 0)}));
    const AvatarPicture* picture = cache_.get("ann", home_text());
    ASSERT_NE(picture, nullptr);
    // The first frame is green and the second red, so a low red byte and a high green byte show
    // that the first frame was taken.
    const std::uint32_t m = middle(picture);
    EXPECT_LE(int(m >> 16 & 0xff), 8);
    EXPECT_GE(int(m >> 8 & 0xff), 192);
}

// --- initials and hue ----------------------------------------------------------------------

TEST(Initials, FromTheFirstAndLastWord) {
    // Words are split on Unicode white space, and each initial is upper-cased, possibly into more
    // than one letter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "?"},
        {" \t\n ", "?"},
        {"\u3000\u00a0", "?"},
        {"alice", "A"},
        {"alice bob", "AB"},
        {"alice bob carol", "AC"},
        {"  ann   lee  ", "AL"},
        {"Émile zola", "ÉZ"},
        {"\u00dfen", "SS"},      // a character that upper-cases to two
        {"ann\u2003lee", "AL"},  // em space
        {"ann\u3000lee", "AL"},  // ideographic space
        {"ann\u0085lee", "AL"},  // next line
        {"ann\u200blee", "A"},   // zero-width space is not white space
        {"łucja żak", "ŁŻ"},
        {"7of9", "7"},
    };
    for (const auto& [name, initials] : cases) EXPECT_EQ(get_initials(name), initials) << name;
}

TEST(Initials, InvalidUtf8DoesNotBreakThem) {
    // These bytes are not valid UTF-8; only a non-empty result is required.
    EXPECT_FALSE(get_initials(std::string("\xff\xfe abc", 6)).empty());
}

struct HueCase {
    double hue;
    double r;
    double g;
    double b;
};

TEST(HueColour, FollowsTheSixSectorsDarkened) {
    // Full channels come out at 0.6. At the odd twelfths between primaries the middle channel is
    // half of that, so hue 1/12 gives (0.6, 0.3, 0).
    const double s = 0.6;
    for (const HueCase& c :
         {HueCase{0.0, s, 0, 0}, HueCase{0.5, 0, s, s}, HueCase{1.0 / 12, s, s / 2, 0},
          HueCase{3.0 / 12, s / 2, s, 0}, HueCase{5.0 / 12, 0, s, s / 2},
          HueCase{7.0 / 12, 0, s / 2, s}, HueCase{9.0 / 12, s / 2, 0, s},
          HueCase{11.0 / 12, s, 0, s / 2}, HueCase{1.0, s, 0, 0}}) {
        const RgbColor colour = avatar_hue_color(c.hue);
        EXPECT_NEAR(colour.red, c.r, 1e-9) << c.hue;
        EXPECT_NEAR(colour.green, c.g, 1e-9) << c.hue;
        EXPECT_NEAR(colour.blue, c.b, 1e-9) << c.hue;
    }
}

// --- drawing -------------------------------------------------------------------------------

struct Canvas {
    // Paints the whole square an opaque grey, so untouched pixels have a known value.
    explicit Canvas(int side, double grey = 0.0)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side)),
          cr(cairo_create(surface.get())) {
        cairo_set_source_rgb(cr, grey, grey, grey);
        cairo_paint(cr);
    }
    // cr is released here, before the SurfacePtr member is destroyed after the body.
    ~Canvas() { cairo_destroy(cr); }

    std::array<int, 4> at(int x, int y) {
        cairo_surface_flush(surface.get());
        const auto* row = cairo_image_surface_get_data(surface.get()) +
                          cairo_image_surface_get_stride(surface.get()) * y;
        const std::uint32_t w = reinterpret_cast<const std::uint32_t*>(row)[x];
        // Returns red, green, blue and alpha, taken from cairo's ARGB32 word read in native order.
        return {int((w >> 16) & 0xff), int((w >> 8) & 0xff), int(w & 0xff), int(w >> 24)};
    }

    SurfacePtr surface;
    cairo_t* cr;
};

TEST(RenderAvatarImage, ClipsThePictureToTheCircle) {
    AvatarPicture picture(square_avatar_surface(solid(300, 200, 255, 0, 0), 128));
    Canvas canvas(100);
    // The 64-pixel circle at (10, 20) has its centre at (42, 52). (12, 22) lies inside its
    // bounding square but outside the disc.
    render_avatar_image(canvas.cr, picture, 10, 20, 64);
    EXPECT_EQ(canvas.at(42, 52), (std::array<int, 4>{255, 0, 0, 255}));  // centre
    EXPECT_EQ(canvas.at(12, 22), (std::array<int, 4>{0, 0, 0, 255}));    // square corner
    EXPECT_EQ(canvas.at(5, 5), (std::array<int, 4>{0, 0, 0, 255}));      // outside
    // The state is restored: no clip or transform leaks to the next drawing.
    cairo_set_source_rgb(canvas.cr, 0, 0, 1);
    cairo_rectangle(canvas.cr, 0, 0, 4, 4);
    cairo_fill(canvas.cr);
    // The circle's clip would exclude (2, 2), so blue there shows that the clip and transform were
    // undone.
    EXPECT_EQ(canvas.at(2, 2), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(RenderAvatarImage, TransparentCornersShowWhatLiesBeneathWithoutFringe) {
    // A dark blue disc in a square whose corners are transparent white.
    const RgbaImage disc =
        make_image(200, 200, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
            const double dx = x - 99.5;
            const double dy = y - 99.5;
            const bool inside = dx * dx + dy * dy < 80.0 * 80.0;
            p[0] = inside ? 0 : 255;
            p[1] = inside ? 0 : 255;
            p[2] = inside ? 120 : 255;
            p[3] = inside ? 255 : 0;
        });
    AvatarPicture picture(square_avatar_surface(disc, 128));
    Canvas canvas(64, 0.0);
    // A plain square instead of the circle so that the picture's own corners are visible.
    cairo_save(canvas.cr);
    // Halving draws the 128-pixel picture over the whole 64-pixel canvas.
    cairo_scale(canvas.cr, 0.5, 0.5);
    cairo_set_source_surface(canvas.cr, picture.surface(), 0, 0);
    cairo_paint(canvas.cr);
    cairo_restore(canvas.cr);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const auto p = canvas.at(x, y);
            // With correct premultiplication, the transparent white adds nothing when filtered
            // down. Any white bleed would raise red and green.
            ASSERT_LE(p[0], 1) << x << "," << y;  // no white leaking from the corners
            ASSERT_LE(p[1], 1) << x << "," << y;
            ASSERT_LE(p[2], 125) << x << "," << y;
        }
    }
    EXPECT_EQ(canvas.at(1, 1), (std::array<int, 4>{0, 0, 0, 255}));
    // The middle of the disc keeps its blue of 120, give or take rounding.
    EXPECT_NEAR(canvas.at(32, 32)[2], 120, 1);
}

TEST(RenderAvatarFallback, DrawsTheHueCircleAndWhiteInitials) {
    Canvas canvas(100, 1.0);
    // Hue 0 gives a red of 0.6, which is 153 of 255. No text context is passed here.
    render_avatar_fallback(canvas.cr, nullptr, "AB", 10, 10, 64, 0.0);
    EXPECT_EQ(canvas.at(42, 14), (std::array<int, 4>{153, 0, 0, 255}));      // inside, above text
    EXPECT_EQ(canvas.at(11, 11), (std::array<int, 4>{255, 255, 255, 255}));  // outside circle
    int white = 0;
    for (int y = 30; y < 54; ++y) {
        for (int x = 20; x < 64; ++x)
            white += canvas.at(x, y) == std::array<int, 4>{255, 255, 255, 255};
    }
    EXPECT_GT(white, 20);  // the letters
}

TEST(RenderAvatarFallback, UsesAGivenTextContext) {
    Canvas canvas(64, 0.0);
    PangoFontMap* fonts = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(fonts);
    render_avatar_fallback(canvas.cr, context, "Z", 0, 0, 64, 0.5);
    g_object_unref(context);
    // Hue 0.5 gives 0.6 in green and blue, which is 153 each. (32, 3) is inside the circle, above
    // the letter.
    EXPECT_EQ(canvas.at(32, 3), (std::array<int, 4>{0, 153, 153, 255}));
}

TEST(Render, FailuresOfTheDrawingLibraryAreErrors) {
    // A context on a surface that could not be made is in an error state from the start.
    SurfacePtr broken(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1));
    cairo_t* cr = cairo_create(broken.get());
    AvatarPicture picture(square_avatar_surface(solid(4, 4, 1, 1, 1), 8));
    EXPECT_THROW(render_avatar_fallback(cr, nullptr, "A", 0, 0, 64, 0.2), Error);
    EXPECT_THROW(render_avatar_image(cr, picture, 0, 0, 64), Error);
    cairo_destroy(cr);
}

}  // namespace
}  // namespace kelpdm::greeter
