#include "decode.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"

namespace kelpdm::greeter {

RgbaImage::RgbaImage(std::uint32_t w, std::uint32_t h)
    : width(w), height(h), pixels(std::size_t(w) * h * 4) {
    // Most images are then written whole: a fresh mapping is not touched before that.
    if (!fresh_pixels_are_zero(pixels.size())) std::fill(pixels.begin(), pixels.end(), 0);
}

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, const char* magic,
                 std::size_t length) {
    return bytes.size() >= offset + length &&
           std::memcmp(bytes.data() + offset, magic, length) == 0;
}

const char* loader_type(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "png";
        case ImageFormat::Jpeg:
            return "jpeg";
        case ImageFormat::Bmp:
            return "bmp";
        case ImageFormat::Webp:
            return "webp";
    }
    return "png";
}

struct GObjectRelease {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectRelease>;

struct ErrorRelease {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorRelease>;

// Watches what the decoder does: the size it announces (before it allocates anything for the
// pixels) and which rows it actually wrote.
struct DecodeWatch {
    const DecodeLimits& limits;
    ImageFormat format;
    const ReducedSize& reduced;
    // A progressive JPEG: its decoder keeps every block of the full picture until the end.
    bool progressive = false;
    bool refused = false;
    int width = 0;  // as the file declares it
    int height = 0;
    std::vector<bool> rows_written;
    std::size_t rows_done = 0;
    // Set once all the data is in: rows the decoder still reports then were not in the file.
    // (The JPEG decoder, told that the data ends, makes up the missing rows in grey.)
    bool closing = false;
    // An animation's decoder composes its first frame whole before it hands the picture over,
    // and reports no rows.
    bool animated = false;
};

std::uint32_t ceil_div(std::uint32_t n, std::uint32_t d) {
    return std::uint32_t((std::uint64_t(n) + d - 1) / d);
}

// The DCT scale 1/d of a JPEG of that size: the smallest picture that still holds what the
// caller reduces it to (libjpeg gives ceil(w / d) x ceil(h / d) pixels).
std::uint32_t jpeg_reduction(const DecodeWatch& watch, std::uint32_t w, std::uint32_t h) {
    if (watch.format != ImageFormat::Jpeg || !watch.reduced) return 1;
    const auto [need_w, need_h] = watch.reduced(w, h);
    for (const std::uint32_t d : {8u, 4u, 2u}) {
        if (ceil_div(w, d) >= need_w && ceil_div(h, d) >= need_h) return d;
    }
    return 1;
}

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* watch = static_cast<DecodeWatch*>(data);
    watch->width = width;
    watch->height = height;
    const auto refuse = [&] {
        watch->refused = true;
        // A requested size of zero makes every decoder stop before it allocates the picture.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    };
    if (width <= 0 || height <= 0) return refuse();
    const auto w = std::uint32_t(width);
    const auto h = std::uint32_t(height);
    const std::uint32_t d = jpeg_reduction(*watch, w, h);
    const std::uint64_t source = std::uint64_t(w) * h;
    const std::uint64_t decoded = std::uint64_t(ceil_div(w, d)) * ceil_div(h, d);
    if (decoded > watch->limits.max_pixels ||
        (watch->progressive && source > watch->limits.max_pixels) ||
        (d > 1 && source > watch->limits.max_source_pixels)) {
        return refuse();
    }
    // Exactly the scaled size, so that the loader has nothing left to resample.
    if (d > 1) gdk_pixbuf_loader_set_size(loader, int(ceil_div(w, d)), int(ceil_div(h, d)));
}

void on_area_prepared(GdkPixbufLoader* loader, gpointer data) {
    auto* watch = static_cast<DecodeWatch*>(data);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr) return;
    GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader);
    if (animation != nullptr && !gdk_pixbuf_animation_is_static_image(animation)) {
        // Already the finished first frame: what an animation shows when it cannot move.
        watch->animated = true;
        return;
    }
    // Rows the decoder never writes are not zeroed first: a picture without all of its rows is
    // refused (decode_picture), so they are never shown.
    watch->rows_written.assign(std::size_t(gdk_pixbuf_get_height(pixbuf)), false);
    watch->rows_done = 0;
}

void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
    auto* watch = static_cast<DecodeWatch*>(data);
    if (watch->closing) return;
    const auto rows = std::int64_t(watch->rows_written.size());
    for (std::int64_t row = std::max<std::int64_t>(y, 0);
         row < std::min<std::int64_t>(std::int64_t(y) + height, rows); ++row) {
        if (!watch->rows_written[std::size_t(row)]) {
            watch->rows_written[std::size_t(row)] = true;
            ++watch->rows_done;
        }
    }
}

constexpr std::string_view kTooLarge = "Image too large";
constexpr std::string_view kFileTooLarge = "File too large";

Error too_large(std::uint64_t width, std::uint64_t height) {
    return Error(ErrorKind::InvalidData, fmt::format("{}: {}x{}", kTooLarge, width, height));
}

// The coding of a JPEG from its frame header: progressive or not. Markers are walked by their
// lengths up to the first frame header; none found reads as not progressive (the decoder then
// judges the file).
bool jpeg_is_progressive(std::span<const std::uint8_t> b) {
    std::size_t at = 2;
    while (at + 4 <= b.size() && b[at] == 0xff) {
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) return marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
        at += 2 + (std::size_t(b[at + 2]) << 8 | b[at + 3]);
    }
    return false;
}

// The layouts the filters read: 8 bits per sample, RGB or RGBA.
void check_layout(GdkPixbuf* pixbuf) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4) ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
        throw Error(ErrorKind::InvalidData, "Unsupported pixel layout");
    }
}

Error gerror_to_error(GError* error, const char* fallback) {
    return Error(ErrorKind::InvalidData, error != nullptr && error->message != nullptr
                                             ? std::string(error->message)
                                             : std::string(fallback));
}

// A file's bytes, held like pixels: a wallpaper's file is read once, whole.
std::vector<std::uint8_t, PixelAllocator<std::uint8_t, false>> read_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
    // The system would read the name only up to the NUL: another file than the one named.
    if (has_inner_nul(path)) throw Error(ErrorKind::InvalidInput, "The path holds a NUL byte");
    // O_NONBLOCK: a FIFO planted as a picture must not hang the greeter in open().
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw Error::last_os_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error::last_os_error();
    if (!S_ISREG(st.st_mode)) throw Error(ErrorKind::InvalidInput, "Not a regular file");
    if (std::uint64_t(st.st_size) > max_bytes) {
        throw Error(ErrorKind::InvalidData, fmt::format("{}: {} bytes", kFileTooLarge, st.st_size));
    }
    std::vector<std::uint8_t, PixelAllocator<std::uint8_t, false>> bytes(std::size_t(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error::last_os_error();
        if (n == 0) break;  // shrank while we read: decode what is there
        done += std::size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// The WebP decoder shows whatever a file cut short still holds; its container says how long
// the file should be.
bool webp_is_cut_short(std::span<const std::uint8_t> bytes) {
    return bytes.size() < 12 || bytes.size() < std::uint64_t(le32(bytes, 4)) + 8;
}

// The WebP decoder allocates the whole picture before it announces the size, so the size is
// read from the container first: the canvas of an extended file, else the first frame's.
std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_size(std::span<const std::uint8_t> b) {
    if (b.size() < 30) return std::nullopt;
    const auto le16 = [&](std::size_t at) {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8;
    };
    const auto le24 = [&](std::size_t at) { return le16(at) | std::uint32_t(b[at + 2]) << 16; };
    if (starts_with(b, 12, "VP8X", 4)) return std::pair(le24(24) + 1, le24(27) + 1);
    if (starts_with(b, 12, "VP8L", 4)) {
        const std::uint32_t bits = le32(b, 21);
        return std::pair((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    if (starts_with(b, 12, "VP8 ", 4)) return std::pair(le16(26) & 0x3fff, le16(28) & 0x3fff);
    return std::nullopt;
}

// The BMP decoder sizes its buffers from header fields before it announces a size: a hostile
// header length, depth or plane count asks for gigabytes. Only real header lengths, a pixel
// offset inside the file, one plane, a depth the format defines and a palette of at most 256
// colours are let through.
bool bmp_header_is_sane(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 26) return false;
    const std::uint32_t header = le32(bytes, 14);
    constexpr std::uint32_t kHeaderSizes[] = {12, 16, 40, 52, 56, 64, 108, 124};
    if (std::find(std::begin(kHeaderSizes), std::end(kHeaderSizes), header) ==
            std::end(kHeaderSizes) ||
        le32(bytes, 10) > bytes.size() || bytes.size() < 14 + std::size_t(header)) {
        return false;
    }
    const auto le16 = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8;
    };
    std::uint64_t width, height;
    std::uint32_t planes, depth;
    if (header == 12) {  // the old core header: 16-bit sizes
        width = le16(18);
        height = le16(20);
        planes = le16(22);
        depth = le16(24);
    } else {
        const auto w = std::int32_t(le32(bytes, 18));
        const auto h = std::int32_t(le32(bytes, 22));  // negative: rows top to bottom
        if (w <= 0 || h == 0 || h == INT32_MIN) return false;
        width = std::uint64_t(w);
        height = std::uint64_t(h < 0 ? -std::int64_t(h) : h);
        planes = le16(26);
        depth = le16(28);
        // The palette is read into a buffer of this many entries: at most 256 exist.
        if (header >= 40 && le32(bytes, 46) > 256) return false;
    }
    constexpr std::uint32_t kDepths[] = {1, 4, 8, 16, 24, 32};
    // The size itself is judged when the decoder announces it, against the caller's limit.
    return planes == 1 && width > 0 && height > 0 &&
           std::find(std::begin(kDepths), std::end(kDepths), depth) != std::end(kDepths);
}

template <class F>
RgbaImage with_path_context(const std::filesystem::path& path, F&& f) {
    try {
        return f();
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("Failed to load image {}", path.string()));
    }
}

}  // namespace

bool has_inner_nul(const std::filesystem::path& path) noexcept {
    return path.native().find('\0') != std::string::npos;
}

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> head) noexcept {
    if (starts_with(head, 0, "\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
    if (starts_with(head, 0, "\xff\xd8\xff", 3)) return ImageFormat::Jpeg;
    if (starts_with(head, 0, "BM", 2)) return ImageFormat::Bmp;
    if (starts_with(head, 0, "RIFF", 4) && starts_with(head, 8, "WEBP", 4))
        return ImageFormat::Webp;
    return std::nullopt;
}

std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == ".png") return ImageFormat::Png;
    if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
    if (ext == ".bmp") return ImageFormat::Bmp;
    if (ext == ".webp") return ImageFormat::Webp;
    return std::nullopt;
}

void DecodedPicture::Release::operator()(GdkPixbuf* pixbuf) const noexcept {
    g_object_unref(pixbuf);
}

PixelRows DecodedPicture::rows() const noexcept {
    GdkPixbuf* pixbuf = pixbuf_.get();
    return {gdk_pixbuf_read_pixels(pixbuf), std::size_t(gdk_pixbuf_get_rowstride(pixbuf)),
            std::uint32_t(gdk_pixbuf_get_width(pixbuf)),
            std::uint32_t(gdk_pixbuf_get_height(pixbuf)),
            std::uint32_t(gdk_pixbuf_get_n_channels(pixbuf))};
}

RgbaImage DecodedPicture::to_rgba() const {
    const PixelRows from = rows();
    RgbaImage image(from.width, from.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* src = from.row(y);
        std::uint8_t* dst = image.pixel(0, y);
        if (from.channels == 4) {
            std::memcpy(dst, src, std::size_t(image.width) * 4);
            continue;
        }
        for (std::uint32_t x = 0; x < image.width; ++x, src += 3, dst += 4) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 255;
        }
    }
    return image;
}

RgbaImage decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                       const DecodeLimits& limits) {
    return decode_picture(bytes, format, limits).to_rgba();
}

DecodedPicture decode_picture(std::span<const std::uint8_t> bytes, ImageFormat format,
                              const DecodeLimits& limits, const ReducedSize& reduced) {
    if (format == ImageFormat::Webp && webp_is_cut_short(bytes)) {
        throw Error(ErrorKind::UnexpectedEof, "The image data ends early");
    }
    if (format == ImageFormat::Webp) {
        // Without its container the decoder would take a bare frame and size it unchecked.
        const auto size = starts_with(bytes, 0, "RIFF", 4) && starts_with(bytes, 8, "WEBP", 4)
                              ? webp_size(bytes)
                              : std::nullopt;
        if (!size) throw Error(ErrorKind::InvalidData, "Damaged WebP header");
        if (std::uint64_t(size->first) * size->second > limits.max_pixels) {
            throw too_large(size->first, size->second);
        }
    }
    if (format == ImageFormat::Bmp && !bmp_header_is_sane(bytes)) {
        throw Error(ErrorKind::InvalidData, "Damaged BMP header");
    }
    GError* raw_error = nullptr;
    LoaderPtr loader(gdk_pixbuf_loader_new_with_type(loader_type(format), &raw_error));
    GErrorPtr error(raw_error);
    if (!loader) throw gerror_to_error(raw_error, "No decoder for the image format");

    DecodeWatch guard{limits, format, reduced};
    guard.progressive = format == ImageFormat::Jpeg && jpeg_is_progressive(bytes);
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &guard);
    g_signal_connect(loader.get(), "area-prepared", G_CALLBACK(on_area_prepared), &guard);
    g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &guard);

    // Fed in pieces so that a refused size stops the work early: small ones first, since the
    // size comes with the first few KiB and a decoder goes on through the rest of the piece
    // it was given (for a PNG, inflating rows that are then dropped).
    constexpr std::size_t kFirstChunk = 4 * 1024;
    constexpr std::size_t kChunk = 64 * 1024;
    bool failed = false;
    for (std::size_t offset = 0, chunk = kFirstChunk; offset < bytes.size() && !guard.refused;
         offset += chunk, chunk = std::min(chunk * 2, kChunk)) {
        const std::size_t n = std::min(chunk, bytes.size() - offset);
        raw_error = nullptr;
        if (!gdk_pixbuf_loader_write(loader.get(), bytes.data() + offset, n, &raw_error)) {
            error.reset(raw_error);
            failed = true;
            break;
        }
    }
    guard.closing = true;
    GError* close_error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &close_error);
    GErrorPtr close_guard(close_error);
    if (guard.refused) throw too_large(std::uint64_t(guard.width), std::uint64_t(guard.height));
    if (failed) throw gerror_to_error(error.get(), "Failed to decode image");
    if (!closed) throw gerror_to_error(close_error, "Failed to decode image");

    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) throw Error(ErrorKind::InvalidData, "Failed to decode image");
    const std::uint64_t w = std::uint64_t(gdk_pixbuf_get_width(pixbuf));
    const std::uint64_t h = std::uint64_t(gdk_pixbuf_get_height(pixbuf));
    if (w == 0 || h == 0 || w * h > limits.max_pixels) throw too_large(w, h);
    // Some decoders report a file that ends early as a success with the rest left blank.
    if (!guard.animated && guard.rows_done < h)
        throw Error(ErrorKind::UnexpectedEof, "The image data ends early");
    check_layout(pixbuf);
    g_object_ref(pixbuf);  // beyond the loader's own reference, which goes with the loader
    // An animation's frame is its canvas; otherwise the size the decoder announced.
    const bool announced = guard.width > 0 && guard.height > 0;
    return DecodedPicture(pixbuf, announced ? std::uint32_t(guard.width) : std::uint32_t(w),
                          announced ? std::uint32_t(guard.height) : std::uint32_t(h));
}

RgbaImage decode_image_bytes(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    const std::optional<ImageFormat> format = sniff_image_format(bytes);
    if (!format) throw Error(ErrorKind::InvalidData, "Unknown image format");
    return decode_image(bytes, *format, limits);
}

DecodedPicture load_picture_by_content(const std::filesystem::path& path,
                                       const DecodeLimits& limits, const ReducedSize& reduced) {
    try {
        const auto bytes = read_regular_file(path, limits.max_file_bytes);
        const std::optional<ImageFormat> format = sniff_image_format(bytes);
        if (!format) throw Error(ErrorKind::InvalidData, "Unknown image format");
        return decode_picture(bytes, *format, limits, reduced);
    } catch (Error& e) {
        throw std::move(e).context(fmt::format("Failed to load image {}", path.string()));
    }
}

RgbaImage load_image_by_content(const std::filesystem::path& path, const DecodeLimits& limits) {
    return with_path_context(path, [&] {
        return decode_image_bytes(read_regular_file(path, limits.max_file_bytes), limits);
    });
}

bool is_too_large(const Error& error) noexcept {
    const std::string& cause = error.chain().back();
    return cause.starts_with(kTooLarge) || cause.starts_with(kFileTooLarge);
}

DecodedPicture decode_file_by_extension(const std::filesystem::path& path,
                                        const DecodeLimits& limits, const ReducedSize& reduced) {
    const std::optional<ImageFormat> format = format_from_extension(path);
    if (!format) {
        throw Error(ErrorKind::InvalidInput, "The file name names no supported image format");
    }
    return decode_picture(read_regular_file(path, limits.max_file_bytes), *format, limits, reduced);
}

RgbaImage load_image_by_extension(const std::filesystem::path& path, const DecodeLimits& limits) {
    return with_path_context(path,
                             [&] { return decode_file_by_extension(path, limits).to_rgba(); });
}

}  // namespace kelpdm::greeter
