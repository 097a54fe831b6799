/*
 * Checks the greeter's image loading: spotting the format from leading bytes or from a file's
 * extension, decoding PNG, JPEG, BMP and WebP into RGBA pictures, and the refusals that guard that
 * path. Pictures come from the fixtures' encode, pattern and solid, and failures are read back
 * through error_of, so most tests assert on a piece of the thrown Error's message. Several tests
 * hand-build headers that declare huge sizes or bad fields, to show that DecodeLimits and the
 * header checks refuse them. Files live in a TempDir, so the loaders meet real missing files,
 * directories, FIFOs and devices.
 */
#include "decode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "image_fixtures.hpp"
#include "kelpdm/error.hpp"

namespace kelpdm::greeter {
namespace {

using namespace fixtures;

// Takes an explicit length because several literals below hold NUL bytes, where a length taken
// from the string would stop at the first one.
Bytes text(const char* s, std::size_t n) {
    return Bytes(s, s + n);
}

// --- formats -----------------------------------------------------------------------------

struct SniffCase {
    Bytes head;
    bool known;
    // Read only when known is true; the refused cases leave it value-initialised.
    ImageFormat format;
};

TEST(ImageFormat, IsRecognisedFromTheFirstBytes) {
    // A format needs its whole signature. Six of PNG's eight bytes are not enough, a RIFF file
    // whose type is not WEBP is refused, and so is empty input.
    const std::vector<SniffCase> cases = {
        {text("\x89PNG\r\n\x1a\n....", 12), true, ImageFormat::Png},
        {text("\xff\xd8\xff\xe0", 4), true, ImageFormat::Jpeg},
        {text("BM\0\0", 4), true, ImageFormat::Bmp},
        {text("RIFF\0\0\0\0WEBPVP8 ", 16), true, ImageFormat::Webp},
        {text("RIFF\0\0\0\0WAVEfmt ", 16), false, {}},
        {text("\x89PNG\r\n", 6), false, {}},
        {text("GIF89a", 6), false, {}},
        {text("<svg", 4), false, {}},
        {{}, false, {}},
    };
    for (const auto& c : cases) {
        const std::optional<ImageFormat> format = sniff_image_format(c.head);
        EXPECT_EQ(format.has_value(), c.known);
        // Also guarded by format, so a wrong nullopt fails the has_value check above instead of
        // dereferencing an empty optional.
        if (c.known && format) {
            EXPECT_EQ(*format, c.format);
        }
    }
}

TEST(ImageFormat, IsChosenByExtensionInAnyCase) {
    // -1 stands for no format. Only the last extension counts, so a.png.txt is refused, and
    // neither a bare png nor the dot file .face has an extension to match.
    const std::vector<std::pair<const char*, int>> cases = {
        {"a.png", int(ImageFormat::Png)},
        {"a.PNG", int(ImageFormat::Png)},
        {"a.jpg", int(ImageFormat::Jpeg)},
        {"b/c.JpEg", int(ImageFormat::Jpeg)},
        {"a.bmp", int(ImageFormat::Bmp)},
        {"a.webp", int(ImageFormat::Webp)},
        {"a.gif", -1},
        {"png", -1},
        {"a.png.txt", -1},
        {".face", -1},
    };
    for (const auto& [name, expected] : cases) {
        const std::optional<ImageFormat> format = format_from_extension(name);
        EXPECT_EQ(format ? int(*format) : -1, expected) << name;
    }
}

// --- decoding ----------------------------------------------------------------------------

struct RoundTrip {
    const char* type;
    bool alpha;
    int tolerance;  // JPEG is lossy
};

TEST(Decode, EachFormatRoundTrips) {
    // One 6x4 picture is encoded in each format and decoded back; BMP and JPEG are encoded without
    // an alpha channel.
    const RgbaImage original = pattern(6, 4);
    for (const RoundTrip& c : {RoundTrip{"png", true, 0}, RoundTrip{"bmp", false, 0},
                               RoundTrip{"webp", true, 40}, RoundTrip{"jpeg", false, 40}}) {
        SCOPED_TRACE(c.type);
        const Bytes bytes = encode(original, c.type, c.alpha);
        ASSERT_FALSE(bytes.empty());
        const RgbaImage decoded = decode_image_bytes(bytes);
        ASSERT_EQ(decoded.width, 6u);
        ASSERT_EQ(decoded.height, 4u);
        // Lossless formats must come back exactly; WebP and JPEG may differ by up to 40 per
        // channel.
        EXPECT_LE(max_difference(decoded, original), c.tolerance);
    }
}

TEST(Decode, ThePictureAsDecodedHoldsTheSameRows) {
    for (const auto& [type, alpha] : {std::pair{"jpeg", false}, std::pair{"png", true}}) {
        SCOPED_TRACE(type);
        const Bytes bytes = encode(pattern(6, 4), type, alpha);
        // The fixture's bytes carry a signature, so the optional is dereferenced without a check.
        const ImageFormat format = *sniff_image_format(bytes);
        const DecodedPicture picture = decode_picture(bytes, format);
        const PixelRows rows = picture.rows();
        // The picture keeps the decoder's own channel count: three for the JPEG without alpha,
        // four for the PNG.
        EXPECT_EQ(rows.channels, alpha ? 4u : 3u);
        ASSERT_EQ(rows.width, 6u);
        ASSERT_EQ(rows.height, 4u);
        const RgbaImage rgba = decode_image(bytes, format);
        // to_rgba must give exactly what decode_image gives for the same bytes.
        EXPECT_EQ(max_difference(picture.to_rgba(), rgba), 0);
        // Pixel (5, 3) is found in the raw rows at row 3, offset 5 times the channel count. Its
        // first three bytes, the colour, must match the RGBA copy.
        EXPECT_EQ(std::memcmp(rows.row(3) + 5 * rows.channels, rgba.pixel(5, 3), 3), 0);
    }
}

TEST(PixelMemory, BuffersOfEverySizeAreWritableAndPicturesStartZeroed) {
    // The sizes lie on each side of kOwnMappingFrom: well below it, one byte below, exactly at it,
    // and an unaligned size well past it.
    for (const std::size_t bytes :
         {std::size_t(100), kOwnMappingFrom - 1, kOwnMappingFrom, 5 * kOwnMappingFrom + 7}) {
        SCOPED_TRACE(bytes);
        void* p = allocate_pixels(bytes);
        // Writing every byte shows the whole requested size is usable; release_pixels is handed
        // the same size back.
        std::memset(p, 0xab, bytes);
        release_pixels(p, bytes);
    }
    // A picture's pixels start transparent black, whichever way they were allocated.
    const RgbaImage big(1024, 1024);
    EXPECT_TRUE(std::all_of(big.pixels.begin(), big.pixels.end(), [](auto v) { return v == 0; }));
}

TEST(Decode, KeepsStraightAlpha) {
    // Straight alpha means colour is not scaled by alpha. Premultiplying 200 by 64/255 would give
    // about 50, and the zero difference rules that out.
    const RgbaImage original = solid(3, 3, 200, 100, 50, 64);
    const RgbaImage decoded = decode_image_bytes(encode(original, "png"));
    EXPECT_EQ(max_difference(decoded, original), 0);
}

TEST(Decode, ByContentIgnoresTheName) {
    TempDir dir;
    // PNG bytes under a .jpg name: load_image_by_content sniffs the bytes and succeeds.
    write_file(dir / ".face.jpg", encode(pattern(5, 5), "png"));
    const RgbaImage decoded = load_image_by_content(dir / ".face.jpg");
    EXPECT_EQ(decoded.width, 5u);
    // The name says JPEG, so the name-based way hands PNG bytes to the JPEG decoder.
    EXPECT_THROW(load_image_by_extension(dir / ".face.jpg"), Error);
}

TEST(Decode, ByExtensionOpensNamedFiles) {
    TempDir dir;
    write_file(dir / "wall.PNG", encode(pattern(7, 3), "png"));
    write_file(dir / "wall.webp", encode(pattern(7, 3), "webp"));
    // The upper-case .PNG name is matched without regard to case, as format_from_extension does.
    EXPECT_EQ(load_image_by_extension(dir / "wall.PNG").width, 7u);
    EXPECT_EQ(load_image_by_extension(dir / "wall.webp").height, 3u);
}

TEST(Decode, AnimatedWebpGivesItsFirstFrame) {
    // Red, then blue: only the first frame is shown, whole, by content and by name alike.
    const Bytes anim = fixtures::animated_webp({solid(12, 8, 255, 0, 0), solid(12, 8, 0, 0, 255)});
    TempDir dir;
    write_file(dir / "wall.webp", anim);
    write_file(dir / ".face", anim);
    for (const RgbaImage& decoded :
         {decode_image_bytes(anim), load_image_by_extension(dir / "wall.webp"),
          load_image_by_content(dir / ".face")}) {
        ASSERT_EQ(decoded.width, 12u);
        ASSERT_EQ(decoded.height, 8u);
        // A tolerance of 8 allows for lossy coding of the red, while any blue from the second
        // frame would exceed it.
        EXPECT_LE(max_difference(decoded, solid(12, 8, 255, 0, 0)), 8);
    }
    // Cut short, it is still refused.
    EXPECT_THROW(decode_image_bytes(Bytes(anim.begin(), anim.end() - 10)), Error);
}

TEST(Decode, FailuresCarryThePathAndTheReason) {
    TempDir dir;
    write_file(dir / "notes.txt", text("hello", 5));
    write_file(dir / "notes.png", text("hello", 5));
    std::filesystem::create_directory(dir / "folder.png");
    // An empty reason always matches, so the notes.png case only checks that the message names the
    // path. The other three cases check the reason given for a missing file, a directory and an
    // extension with no format.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {dir / "missing.png", "No such file or directory (os error 2)"},
        {dir / "folder.png", "Not a regular file"},
        {dir / "notes.txt", "names no supported image format"},
        {dir / "notes.png", ""},
    };
    for (const auto& [path, reason] : cases) {
        const std::string message = error_of([&] { load_image_by_extension(path); });
        // Every message must contain the full path, whatever the reason.
        EXPECT_NE(message.find("Failed to load image " + path.string()), std::string::npos)
            << message;
        EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
}

TEST(Decode, APathWithAnInnerNulNamesNoFile) {
    TempDir dir;
    write_file(dir / "wall.png", encode(pattern(4, 4), "png"));
    // Cut at the NUL, both would open wall.png.
    const std::string cut = (dir / "wall.png").string() + std::string("\0x.png", 6);
    // Both loaders must refuse it; {} passes default limits.
    for (const auto& load : {load_image_by_extension, load_image_by_content}) {
        EXPECT_NE(error_of([&] { load(cut, {}); }).find("The path holds a NUL byte"),
                  std::string::npos);
    }
}

TEST(Decode, DamagedFilesFailCleanly) {
    const Bytes png = encode(pattern(16, 16), "png");
    const Bytes jpeg = encode(pattern(16, 16), "jpeg", false);
    const Bytes webp = encode(pattern(16, 16), "webp");
    const Bytes bmp = encode(pattern(16, 16), "bmp", false);
    std::vector<Bytes> damaged;
    // Three damaged forms per format: the first half, only the first 12 bytes, and the whole file
    // with every third byte from offset 12 flipped. The first 12 bytes stay intact, so sniffing
    // still picks the format and the damage reaches the decoder itself.
    for (const Bytes* whole : {&png, &jpeg, &webp, &bmp}) {
        damaged.emplace_back(whole->begin(), whole->begin() + whole->size() / 2);
        damaged.emplace_back(whole->begin(), whole->begin() + 12);
        Bytes garbled = *whole;
        for (std::size_t i = 12; i < garbled.size(); i += 3) garbled[i] ^= 0x5a;
        damaged.push_back(garbled);
    }
    // A bare PNG signature and empty input close the list, giving 14 cases in all.
    damaged.push_back(text("\x89PNG\r\n\x1a\n", 8));
    damaged.push_back({});
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        // Some decoders accept a damaged body and show garbage; neither may crash or hang,
        // and what comes back must still be a well-formed picture.
        try {
            const RgbaImage image = decode_image_bytes(damaged[i]);
            // A returned picture must hold exactly width times height RGBA pixels, whatever it
            // shows.
            EXPECT_EQ(image.pixels.size(), std::size_t(image.width) * image.height * 4);
        } catch (const Error&) {
        }
    }
    // Cut short: refused rather than shown half blank (or, for JPEG, whose decoder makes up
    // the missing rows in grey when the data ends, half grey). A JPEG cut after some of its
    // rows as well as before any.
    const Bytes big_jpeg = encode(pattern(256, 256), "jpeg", false);
    for (const Bytes* whole : {&png, &jpeg, &big_jpeg, &webp, &bmp}) {
        // Each file is cut at half its size and again 20 bytes short of its end.
        for (std::size_t keep : {whole->size() / 2, whole->size() - 20}) {
            EXPECT_THROW(decode_image_bytes(Bytes(whole->begin(), whole->begin() + long(keep))),
                         Error)
                << keep << " of " << whole->size();
        }
    }
}

TEST(Decode, PicturesBeyondTheLimitAreRefused) {
    const RgbaImage big = pattern(10, 10);
    // A 10x10 picture has 100 pixels. A limit of 99 refuses it and 100 admits it, so max_pixels is
    // an inclusive bound.
    const DecodeLimits limits{.max_pixels = 99};
    for (const auto& [type, alpha] : std::vector<std::pair<const char*, bool>>{
             {"png", true}, {"jpeg", false}, {"bmp", false}, {"webp", true}}) {
        SCOPED_TRACE(type);
        const Bytes bytes = encode(big, type, alpha);
        EXPECT_NE(
            error_of([&] { decode_image_bytes(bytes, limits); }).find("Image too large: 10x10"),
            std::string::npos);
        EXPECT_EQ(decode_image_bytes(bytes, DecodeLimits{.max_pixels = 100}).width, 10u);
    }
}

TEST(Decode, AJpegIsDecodedAtTheSmallestDctScaleThatHoldsTheWantedSize) {
    // A 400x300 JPEG is 120000 pixels against a 10000-pixel limit, so it can only pass when
    // decoded scaled down.
    const Bytes jpeg = encode(pattern(400, 300), "jpeg", false);
    const DecodeLimits limits{.max_pixels = 100 * 100};
    struct Case {
        std::uint32_t want_w, want_h, got_w, got_h;
    };
    for (const Case& c :
         {Case{50, 38, 50, 38}, Case{50, 39, 100, 75}, Case{10, 75, 100, 75}, Case{1, 1, 50, 38}}) {
        SCOPED_TRACE(std::to_string(c.want_w) + "x" + std::to_string(c.want_h));
        const DecodedPicture picture =
            decode_picture(jpeg, ImageFormat::Jpeg, limits, [&](std::uint32_t w, std::uint32_t h) {
                EXPECT_EQ(w, 400u);
                EXPECT_EQ(h, 300u);
                return std::pair(c.want_w, c.want_h);
            });
        EXPECT_EQ(picture.rows().width, c.got_w);
        EXPECT_EQ(picture.rows().height, c.got_h);
        // source_width and source_height report the file's full size, not the scaled one.
        EXPECT_EQ(picture.source_width(), 400u);
        EXPECT_EQ(picture.source_height(), 300u);
    }
    // Beyond the limit at the scale it needs, or in full when no smaller size is wanted.
    const auto whole = [](std::uint32_t w, std::uint32_t h) { return std::pair(w, h); };
    EXPECT_NE(error_of([&] {
                  decode_picture(jpeg, ImageFormat::Jpeg, limits, whole);
              }).find("Image too large: 400x300"),
              std::string::npos);
    // Without a callback the JPEG is decoded whole and refused the same way.
    EXPECT_THROW(decode_picture(jpeg, ImageFormat::Jpeg, limits), Error);
    // The file's full size has a limit of its own.
    EXPECT_THROW(decode_picture(jpeg, ImageFormat::Jpeg,
                                DecodeLimits{.max_pixels = 100 * 100, .max_source_pixels = 1000},
                                [](auto, auto) { return std::pair(1u, 1u); }),
                 Error);
    // Other formats are decoded whole, whatever is wanted.
    const Bytes png = encode(pattern(40, 30), "png");
    // The PNG ignores the 1x1 want and comes back 40 pixels wide under default limits.
    EXPECT_EQ(
        decode_picture(png, ImageFormat::Png, {}, [](auto, auto) { return std::pair(1u, 1u); })
            .rows()
            .width,
        40u);
}

// The CRC-32 that PNG chunks carry, computed bit by bit with the reflected polynomial. 0u - (crc &
// 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is XORed in only
// then.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its integers big-endian; put_le32 below writes the little-endian fields of BMP and
// RIFF.
void put_be32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

void put_le32(Bytes& b, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(std::uint8_t(v >> s));
}

TEST(Decode, HugeDeclaredSizesAreRefusedBeforeAllocation) {
    // A valid PNG header declaring 100000 x 100000 pixels (40 GB as RGBA), then nothing.
    Bytes png = text("\x89PNG\r\n\x1a\n", 8);
    // The IHDR data is width, height, bit depth 8, colour type 6 and three zero method bytes, 13
    // bytes in all. The length is written before the type and the CRC after the data, and the CRC
    // covers type and data.
    Bytes ihdr = text("IHDR", 4);
    put_be32(ihdr, 100000);
    put_be32(ihdr, 100000);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    put_be32(png, 13);
    png.insert(png.end(), ihdr.begin(), ihdr.end());
    put_be32(png, crc32(ihdr.data(), ihdr.size()));
    // The decoder announces the size once it meets the first data chunk.
    Bytes idat = text("IDAT\x78\x9c\0\0\0\0\0\0\0\0", 14);
    // The ten bytes after the IDAT type match the length of 10 written here.
    put_be32(png, 10);
    png.insert(png.end(), idat.begin(), idat.end());
    put_be32(png, crc32(idat.data(), idat.size()));
    // 100000 times 100000 is ten billion pixels, so the refusal comes from the declared size
    // alone.
    EXPECT_NE(error_of([&] { decode_image_bytes(png); }).find("Image too large: 100000x100000"),
              std::string::npos);

    // A BMP header declaring 60000 x 60000 pixels of 24 bits.
    Bytes bmp = text("BM", 2);
    // File header: total size 70 (54 header bytes plus 16 of data), a reserved zero, and pixel
    // data at offset 54.
    put_le32(bmp, 54 + 16);
    put_le32(bmp, 0);
    put_le32(bmp, 54);
    // Info header: length 40, width and height 60000, one plane and 24 bits, then six zero fields,
    // ending the header at byte 54.
    put_le32(bmp, 40);
    put_le32(bmp, 60000);
    put_le32(bmp, 60000);
    bmp.insert(bmp.end(), {1, 0, 24, 0});
    for (int i = 0; i < 6; ++i) put_le32(bmp, 0);
    // Only 16 bytes of pixel data follow, where 60000x60000 at 3 bytes a pixel would need about
    // 10.8 GB.
    bmp.resize(bmp.size() + 16, 0x7f);
    EXPECT_THROW(decode_image_bytes(bmp), Error);
}

// Builds a 208-byte RIFF file. The RIFF size of 200 counts everything after the first 8 bytes, and
// the chunk size of 188 counts everything after the 20 bytes of RIFF and chunk headers. The given
// header bytes start the chunk's payload and the rest is zero.
Bytes webp_with(const char* chunk, std::initializer_list<std::uint8_t> header) {
    Bytes webp = text("RIFF", 4);
    put_le32(webp, 200);
    webp.insert(webp.end(), {'W', 'E', 'B', 'P'});
    webp.insert(webp.end(), chunk, chunk + 4);
    put_le32(webp, 188);
    webp.insert(webp.end(), header);
    webp.resize(208, 0);
    return webp;
}

TEST(Decode, HugeWebpSizesAreRefusedFromTheContainer) {
    // That decoder allocates before it announces the size, so the container is read first.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        // A lossy frame: tag, start code, 14-bit width and height.
        {webp_with("VP8 ", {0, 0, 0, 0x9d, 0x01, 0x2a, 0x80, 0x3e, 0x80, 0x3e}), "16000x16000"},
        // A lossless frame: signature, then width - 1 and height - 1 in 14 bits each.
        {webp_with("VP8L", {0x2f, 0xff, 0xff, 0xff, 0x0f}), "16384x16384"},
        // An extended file's canvas: flags, reserved, 24-bit width - 1 and height - 1.
        {webp_with("VP8X", {0, 0, 0, 0, 0xff, 0xff, 0x00, 0xff, 0xff, 0x00}), "65536x65536"},
    };
    // Each declared size must appear in the refusal.
    for (const auto& [bytes, size] : cases) {
        EXPECT_NE(error_of([&] { decode_image_bytes(bytes); }).find("Image too large: " + size),
                  std::string::npos)
            << size;
    }
}

TEST(Decode, WebpWithoutItsContainerIsRefused) {
    // A bare frame named .webp: the decoder would size it from the frame alone.
    Bytes webp = webp_with("VP8 ", {0, 0, 0, 0x9d, 0x01, 0x2a, 0x10, 0x00, 0x10, 0x00});
    // Dropping the first 12 bytes removes the RIFF header and the WEBP tag, leaving the frame
    // chunk on its own.
    Bytes bare(webp.begin() + 12, webp.end());
    EXPECT_NE(error_of([&] { decode_image(bare, ImageFormat::Webp); }).find("Damaged WebP header"),
              std::string::npos);
    // A container whose chunk is of an unknown kind is refused the same way.
    Bytes unknown_chunk = webp_with("ABCD", {0});
    EXPECT_NE(error_of([&] {
                  decode_image(unknown_chunk, ImageFormat::Webp);
              }).find("Damaged WebP header"),
              std::string::npos);
}

TEST(Decode, BmpHeaderLengthsOutsideTheKnownOnesAreRefused) {
    // The decoder would size a buffer from this field: 0xff0000ff asks for 4 GB.
    Bytes bmp = encode(pattern(4, 4), "bmp", false);
    // The splice below copies from offset 18, so the file must be longer than that.
    ASSERT_GT(bmp.size(), 18u);
    // Each length replaces the four bytes at offset 14, the field after the 14-byte file header;
    // the rest of the file is copied back unchanged from offset 18.
    for (std::uint32_t length : {0xff0000ffu, 0u, 41u, 1u << 20}) {
        Bytes hostile = bmp;
        hostile.resize(14);
        put_le32(hostile, length);
        hostile.insert(hostile.end(), bmp.begin() + 18, bmp.end());
        EXPECT_NE(error_of([&] { decode_image_bytes(hostile); }).find("Damaged BMP header"),
                  std::string::npos)
            << length;
    }
    // Planes and depth feed the decoder's row buffers: a depth of 324 bits once asked for 4 GB.
    const std::vector<std::pair<std::size_t, std::uint8_t>> fields = {
        {26, 0},     // no plane
        {26, 2},     // two planes
        {28, 0x44},  // with byte 29 set below: 324 bits a pixel
        {28, 7},     // a depth the format does not define
    };
    for (const auto& [at, value] : fields) {
        Bytes hostile = bmp;
        // Offset 26 holds the plane count and 28 the bit depth, each two bytes little-endian,
        // which is why byte 29 is set for the 324-bit case.
        hostile[at] = value;
        if (at == 28 && value == 0x44) hostile[29] = 1;
        EXPECT_NE(error_of([&] { decode_image_bytes(hostile); }).find("Damaged BMP header"),
                  std::string::npos)
            << at << "=" << int(value);
    }
    Bytes huge_palette = bmp;
    // Four 0xff bytes at offset 46 set the colour count field to its largest value.
    std::fill(huge_palette.begin() + 46, huge_palette.begin() + 50, 0xff);
    EXPECT_NE(error_of([&] { decode_image_bytes(huge_palette); }).find("Damaged BMP header"),
              std::string::npos);
    Bytes no_width = bmp;
    // Bytes 18 to 21 hold the width; zeroing them declares a picture with no columns.
    std::fill(no_width.begin() + 18, no_width.begin() + 22, 0);
    EXPECT_NE(error_of([&] { decode_image_bytes(no_width); }).find("Damaged BMP header"),
              std::string::npos);
    Bytes far_offset = bmp;
    // Setting both low bytes of the pixel-data offset at byte 10 points it far past the end of
    // this small file. Only a thrown Error is required here, not a header message.
    far_offset[10] = 0xff;
    far_offset[11] = 0xff;
    EXPECT_THROW(decode_image_bytes(far_offset), Error);
}

TEST(Decode, OversizedAndSpecialFilesAreNotRead) {
    TempDir dir;
    write_file(dir / "big.png", encode(pattern(4, 4), "png"));
    EXPECT_NE(error_of([&] {
                  // A 10-byte cap refuses the file by its size.
                  load_image_by_content(dir / "big.png", DecodeLimits{.max_file_bytes = 10});
              }).find("File too large"),
              std::string::npos);
    // A FIFO would block a plain open() until someone writes to it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_NE(error_of([&] { load_image_by_content(dir / "fifo"); }).find("Not a regular file"),
              std::string::npos);
    // /dev/zero is a device that reads as endless zeros; it must fail rather than be read.
    EXPECT_THROW(load_image_by_content("/dev/zero"), Error);
}

}  // namespace
}  // namespace kelpdm::greeter
