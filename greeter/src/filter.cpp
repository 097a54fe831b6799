#include "filter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

#include "kelpdm/error.hpp"

namespace kelpdm::greeter {

RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height) {
    if (x >= image.width || y >= image.height) return {};
    width = std::min(width, image.width - x);
    height = std::min(height, image.height - y);
    RgbaImage out(width, height);
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(out.pixel(0, row), image.pixel(x, y + row), std::size_t(width) * 4);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Separable filtering
//
// Pixels are four floats (red, green, blue premultiplied by alpha, then alpha, all on the 0..255
// scale), so one pixel is one SIMD register and every channel is filtered by the same code.

namespace {

using V4 = float __attribute__((vector_size(16)));

// One filter along one axis: output sample o is the sum over j < taps of
// weights[o * taps + j] times input sample first[o] + j, indices clamped to the input.
struct Kernel {
    std::uint32_t in_size = 0;
    std::uint32_t out_size = 0;
    std::uint32_t taps = 0;
    std::vector<std::int32_t> first;
    std::vector<float> weights;
    std::int32_t pad_before = 0;  // how far indices reach below 0
    std::int32_t pad_after = 0;   // ... and above in_size - 1
    // first[o] is first[0] + o and all outputs share one set of weights: the kernel slides.
    bool sliding = false;
    // Input samples per output sample (a window of outputs keeps the whole resize's scale).
    double scale = 1.0;

    // A kernel with one set of weights for every output (taps weights in all) keeps them in
    // the cache instead of streaming a copy per output.
    std::size_t weight_step() const { return weights.size() == taps ? 0 : taps; }

    void compute_padding() {
        std::int32_t lo = 0;
        std::int32_t hi = std::int32_t(in_size) - 1;
        for (std::int32_t f : first) {
            lo = std::min(lo, f);
            hi = std::max(hi, f + std::int32_t(taps) - 1);
        }
        pad_before = -lo;
        pad_after = hi - (std::int32_t(in_size) - 1);
    }
};

// Outputs [first_out, first_out + count) of the unchanged size: a plain copy of those samples.
Kernel identity_kernel(std::uint32_t size, std::uint32_t first_out, std::uint32_t count) {
    Kernel k{size, count, 1};
    k.first.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) k.first[i] = std::int32_t(first_out + i);
    k.weights.assign(1, 1.0f);
    k.compute_padding();
    return k;
}

double lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// `count` outputs of a resample of `in_size` samples, `scale` input samples per output, output
// o centred on input position centre(o) (sample k at k).
template <class Centre>
Kernel lanczos3_kernel_at(std::uint32_t in_size, std::uint32_t count, double scale,
                          Centre&& centre_of) {
    const double stretch = std::max(scale, 1.0);  // shrinking widens the filter
    const double support = 3.0 * stretch;
    Kernel k{in_size, count, std::uint32_t(std::ceil(support * 2.0)) + 1};
    k.scale = scale;
    k.first.resize(count);
    k.weights.assign(std::size_t(count) * k.taps, 0.0f);
    std::vector<double> w(k.taps);
    for (std::uint32_t o = 0; o < count; ++o) {
        const double centre = centre_of(o);
        const auto first = std::int32_t(std::floor(centre - support)) + 1;
        double sum = 0.0;
        for (std::uint32_t j = 0; j < k.taps; ++j) {
            w[j] = lanczos3((first + std::int32_t(j) - centre) / stretch);
            sum += w[j];
        }
        k.first[o] = first;
        for (std::uint32_t j = 0; j < k.taps; ++j) {
            k.weights[std::size_t(o) * k.taps + j] = float(w[j] / sum);
        }
    }
    k.compute_padding();
    return k;
}

// Outputs [first_out, first_out + count) of a resize from in_size to out_size samples: the
// same weights as the whole resize has there.
Kernel lanczos3_kernel(std::uint32_t in_size, std::uint32_t out_size, std::uint32_t first_out,
                       std::uint32_t count) {
    if (in_size == out_size) return identity_kernel(in_size, first_out, count);
    const double scale = double(in_size) / double(out_size);
    return lanczos3_kernel_at(in_size, count, scale, [&](std::uint32_t o) {
        return (double(first_out) + o + 0.5) * scale - 0.5;
    });
}

// The outputs of an axis map: a copy when they fall on whole input samples one apart.
Kernel lanczos3_kernel(std::uint32_t in_size, const AxisMap& map) {
    if (map.scale == 1.0 && map.offset == std::floor(map.offset) && map.offset >= 0 &&
        map.offset + map.count <= in_size) {
        return identity_kernel(in_size, std::uint32_t(map.offset), map.count);
    }
    return lanczos3_kernel_at(in_size, map.count, map.scale, [&](std::uint32_t o) {
        return map.offset + (o + 0.5) * map.scale - 0.5;
    });
}

Kernel gaussian_kernel(std::uint32_t size, float sigma) {
    const auto radius = std::uint32_t(std::ceil(2.0f * sigma));
    Kernel k{size, size, 2 * radius + 1};
    std::vector<double> w(k.taps);
    double sum = 0.0;
    for (std::uint32_t j = 0; j < k.taps; ++j) {
        const double d = double(j) - double(radius);
        w[j] = std::exp(-d * d / (2.0 * double(sigma) * double(sigma)));
        sum += w[j];
    }
    k.first.resize(size);
    for (std::uint32_t o = 0; o < size; ++o) k.first[o] = std::int32_t(o) - std::int32_t(radius);
    k.weights.resize(k.taps);
    for (std::uint32_t j = 0; j < k.taps; ++j) k.weights[j] = float(w[j] / sum);
    k.sliding = true;
    k.compute_padding();
    return k;
}

// Splits [0, count) into contiguous ranges run on a few threads; small jobs stay on the caller.
template <class F>
void parallel_for(std::size_t count, std::size_t cost_per_item, F&& fn) {
    constexpr std::size_t kMinCostPerThread = 1 << 18;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    std::size_t threads = std::min<std::size_t>({hw, 8, count});
    threads =
        std::min(threads, std::max<std::size_t>(1, count * cost_per_item / kMinCostPerThread));
    if (threads <= 1) {
        fn(std::size_t(0), count);
        return;
    }
    // An exception must not escape a thread (that would end the greeter): the first one is
    // carried back and thrown on the caller's thread once every range is done.
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto run = [&](std::size_t begin, std::size_t end) {
        try {
            fn(begin, end);
        } catch (...) {
            const std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads - 1);
        const std::size_t per = (count + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t) {
            const std::size_t begin = std::min(count, t * per);
            const std::size_t end = std::min(count, begin + per);
            if (begin < end) workers.emplace_back([&run, begin, end] { run(begin, end); });
        }
        run(std::size_t(0), std::min(count, per));
    }
    if (failure) std::rethrow_exception(failure);
}

inline V4 splat(float v) {
    return V4{v, v, v, v};
}

// One output of a kernel: four partial sums, so that consecutive taps do not wait on each other.
inline V4 dot(const float* w, const V4* s, std::uint32_t taps) {
    V4 a0 = splat(0.0f), a1 = a0, a2 = a0, a3 = a0;
    std::uint32_t j = 0;
    for (; j + 4 <= taps; j += 4) {
        a0 += splat(w[j]) * s[j];
        a1 += splat(w[j + 1]) * s[j + 1];
        a2 += splat(w[j + 2]) * s[j + 2];
        a3 += splat(w[j + 3]) * s[j + 3];
    }
    for (; j < taps; ++j) a0 += splat(w[j]) * s[j];
    return (a0 + a1) + (a2 + a3);
}

// Edge pixels repeated into the kernel's reach on both sides of a row already at `in`.
inline void pad_row(const Kernel& k, V4* in) {
    std::fill(in - k.pad_before, in, in[0]);
    std::fill(in + k.in_size, in + k.in_size + k.pad_after, in[k.in_size - 1]);
}

// The first and last input index (clamped) that outputs [o0, o1) reach.
inline std::pair<std::uint32_t, std::uint32_t> reach(const Kernel& k, std::uint32_t o0,
                                                     std::uint32_t o1) {
    const auto last = std::int32_t(k.in_size) - 1;
    return {std::uint32_t(std::clamp(k.first[o0], 0, last)),
            std::uint32_t(std::clamp(k.first[o1 - 1] + std::int32_t(k.taps) - 1, 0, last))};
}

// Columns are worked in strips this wide so that the rows a strip reaches stay in cache.
constexpr std::uint32_t kStrip = 64;

// acc[i] = sum over t of w[t] * src[t][i], for i < m floats: the one loop both passes spend
// their time in. Built twice, for plain x86-64 and for AVX2 with FMA, chosen when the program
// loads.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif
void accumulate(float* __restrict acc, std::size_t m, const float* const* src, const float* w,
                std::uint32_t taps) {
    std::fill(acc, acc + m, 0.0f);
    std::uint32_t t = 0;
    // Eight sources per sweep: an eighth of the traffic through the accumulators.
    for (; t + 8 <= taps; t += 8) {
        const float* __restrict s0 = src[t];
        const float* __restrict s1 = src[t + 1];
        const float* __restrict s2 = src[t + 2];
        const float* __restrict s3 = src[t + 3];
        const float* __restrict s4 = src[t + 4];
        const float* __restrict s5 = src[t + 5];
        const float* __restrict s6 = src[t + 6];
        const float* __restrict s7 = src[t + 7];
        const float w0 = w[t], w1 = w[t + 1], w2 = w[t + 2], w3 = w[t + 3];
        const float w4 = w[t + 4], w5 = w[t + 5], w6 = w[t + 6], w7 = w[t + 7];
        for (std::size_t i = 0; i < m; ++i) {
            acc[i] += ((w0 * s0[i] + w1 * s1[i]) + (w2 * s2[i] + w3 * s3[i])) +
                      ((w4 * s4[i] + w5 * s5[i]) + (w6 * s6[i] + w7 * s7[i]));
        }
    }
    for (; t + 2 <= taps; t += 2) {
        const float* __restrict s0 = src[t];
        const float* __restrict s1 = src[t + 1];
        const float w0 = w[t], w1 = w[t + 1];
        for (std::size_t i = 0; i < m; ++i) acc[i] += w0 * s0[i] + w1 * s1[i];
    }
    for (; t < taps; ++t) {
        const float* __restrict s0 = src[t];
        const float w0 = w[t];
        for (std::size_t i = 0; i < m; ++i) acc[i] += w0 * s0[i];
    }
}

inline float* floats(V4* p) {
    return reinterpret_cast<float*>(p);
}
inline const float* floats(const V4* p) {
    return reinterpret_cast<const float*>(p);
}

// Output row o of the vertical kernel `k` for columns [x0, x0 + n), from input rows held from
// row `lo` on, `stride` pixels apart.
inline void column_strip(const Kernel& k, std::uint32_t o, const V4* rows, std::size_t stride,
                         std::uint32_t lo, std::uint32_t x0, std::uint32_t n, V4* out,
                         std::vector<const float*>& sources) {
    const auto last = std::int32_t(k.in_size) - 1;
    sources.resize(k.taps);
    for (std::uint32_t j = 0; j < k.taps; ++j) {
        const std::int32_t r = std::clamp(k.first[o] + std::int32_t(j), 0, last);
        sources[j] = floats(rows + stride * std::size_t(std::uint32_t(r) - lo) + x0);
    }
    accumulate(floats(out), std::size_t(n) * 4, sources.data(),
               k.weights.data() + std::size_t(o) * k.weight_step(), k.taps);
}

// One row through the horizontal kernel, from a padded input row. A kernel with one set of
// weights slides over the row: each tap is then a shifted copy of the whole row, which
// vectorises across pixels instead of across one pixel's four channels.
inline void row_filter(const Kernel& k, const V4* in, V4* out, std::vector<const float*>& sources) {
    if (!k.sliding) {
        const float* w = k.weights.data();
        for (std::uint32_t x = 0; x < k.out_size; ++x, w += k.weight_step()) {
            out[x] = dot(w, in + k.first[x], k.taps);
        }
        return;
    }
    sources.resize(k.taps);
    for (std::uint32_t x0 = 0; x0 < k.out_size; x0 += kStrip) {
        const std::uint32_t n = std::min(kStrip, k.out_size - x0);
        for (std::uint32_t j = 0; j < k.taps; ++j) {
            sources[j] = floats(in + std::ptrdiff_t(x0) + k.first[0] + std::ptrdiff_t(j));
        }
        accumulate(floats(out + x0), std::size_t(n) * 4, sources.data(), k.weights.data(), k.taps);
    }
}

// Output rows are made in bands, each band on one thread from a small buffer of its own, so
// that no intermediate picture of full size is ever allocated.
std::uint32_t band_height(const Kernel& vertical) {
    // The blur reaches 2 sigma beyond a band either way, whatever the band's height, so a band
    // of few rows costs little more in reads; its buffers are then small enough to stay in
    // cache and to need few fresh pages at start-up (measured: 16 rows a third less CPU than
    // 64 in a fresh process).
    if (vertical.sliding) return 16;
    return std::uint32_t(std::clamp(std::ceil(64.0 / vertical.scale), 16.0, 256.0));
}

// Output row o of the vertical kernel across the whole width, strip by strip.
inline void column_row(const Kernel& k, std::uint32_t o, const V4* rows, std::uint32_t width,
                       std::uint32_t lo, V4* out, std::vector<const float*>& sources) {
    for (std::uint32_t x0 = 0; x0 < width; x0 += kStrip) {
        const std::uint32_t n = std::min(kStrip, width - x0);
        column_strip(k, o, rows, width, lo, x0, n, out + x0, sources);
    }
}

// The buffers one thread reuses from band to band.
// Written before they are read: not zeroed first.
using V4Buffer = std::vector<V4, PixelAllocator<V4, false>>;

struct BandBuffers {
    V4Buffer rows;                      // the input rows a band reaches, in some form
    V4Buffer down;                      // a band's rows after the vertical pass, padded
    V4Buffer padded;                    // one row with the horizontal kernel's edge padding
    V4Buffer out;                       // one output row
    std::vector<const float*> sources;  // the tap pointers of one output
};

// Runs `work(buffers, o0, o1, lo, hi)` for every band [o0, o1) of output rows of the vertical
// kernel `v`, where [lo, hi] are the input rows the band reaches.
template <class Work>
void for_each_band(const Kernel& v, const Kernel& h, std::size_t cost_per_row, Work&& work) {
    const std::uint32_t band = band_height(v);
    const std::uint32_t bands = (v.out_size + band - 1) / band;
    // The ranges only decide how many threads run: each thread takes the next band whenever it
    // is done with one, so a thread that the system runs late (the cores are shared) holds up
    // the others less. Every band is made the same way whichever thread makes it.
    std::atomic<std::size_t> next{0};
    parallel_for(bands, band * cost_per_row, [&](std::size_t, std::size_t) {
        BandBuffers buffers;
        buffers.padded.resize(std::size_t(h.pad_before) + h.in_size + std::size_t(h.pad_after));
        buffers.out.resize(h.out_size);
        for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < bands;) {
            const auto o0 = std::uint32_t(b) * band;
            const std::uint32_t o1 = std::min(v.out_size, o0 + band);
            const auto [lo, hi] = reach(v, o0, o1);
            work(buffers, o0, o1, lo, hi);
        }
    });
}

// Rows first, then columns: the horizontal pass shrinks what the vertical one reads. `load(y,
// x0, n, dst)` writes the n input pixels of row y from column x0; `store(y, x0, n, src)` takes
// n output pixels from column x0.
template <class Load, class Store>
void rows_then_columns(const Kernel& h, const Kernel& v, Load&& load, Store&& store) {
    const std::size_t cost = std::size_t(h.out_size) * (v.taps + h.taps);
    for_each_band(
        v, h, cost,
        [&](BandBuffers& buf, std::uint32_t o0, std::uint32_t o1, std::uint32_t lo,
            std::uint32_t hi) {
            V4* in = buf.padded.data() + h.pad_before;
            buf.rows.resize(std::size_t(hi - lo + 1) * h.out_size);
            for (std::uint32_t r = lo; r <= hi; ++r) {
                load(r, 0u, h.in_size, in);
                pad_row(h, in);
                row_filter(h, in, buf.rows.data() + std::size_t(r - lo) * h.out_size, buf.sources);
            }
            for (std::uint32_t o = o0; o < o1; ++o) {
                column_row(v, o, buf.rows.data(), h.out_size, lo, buf.out.data(), buf.sources);
                store(o, 0u, h.out_size, buf.out.data());
            }
        });
}

// Columns first, then rows. The input is read a strip of columns at a time, so that a band
// holds only one strip of the input rows it reaches (they stay in cache), next to its own rows
// after the vertical pass.
template <class Load, class Store>
void columns_then_rows(const Kernel& v, const Kernel& h, Load&& load, Store&& store) {
    const std::size_t cost = std::size_t(h.in_size) * v.taps + std::size_t(h.out_size) * h.taps;
    const std::size_t padded = std::size_t(h.pad_before) + h.in_size + std::size_t(h.pad_after);
    for_each_band(v, h, cost,
                  [&](BandBuffers& buf, std::uint32_t o0, std::uint32_t o1, std::uint32_t lo,
                      std::uint32_t hi) {
                      buf.down.resize(std::size_t(o1 - o0) * padded);
                      buf.rows.resize(std::size_t(hi - lo + 1) * kStrip);
                      const auto down_row = [&](std::uint32_t o) {
                          return buf.down.data() + std::size_t(o - o0) * padded + h.pad_before;
                      };
                      for (std::uint32_t x0 = 0; x0 < h.in_size; x0 += kStrip) {
                          const std::uint32_t n = std::min(kStrip, h.in_size - x0);
                          for (std::uint32_t r = lo; r <= hi; ++r) {
                              load(r, x0, n, buf.rows.data() + std::size_t(r - lo) * kStrip);
                          }
                          for (std::uint32_t o = o0; o < o1; ++o) {
                              column_strip(v, o, buf.rows.data(), kStrip, lo, 0, n,
                                           down_row(o) + x0, buf.sources);
                          }
                      }
                      for (std::uint32_t o = o0; o < o1; ++o) {
                          pad_row(h, down_row(o));
                          row_filter(h, down_row(o), buf.out.data(), buf.sources);
                          store(o, 0u, h.out_size, buf.out.data());
                      }
                  });
}

// Premultiplies straight RGBA (or opaque RGB) from a rectangle of `picture` whose top-left is
// (x0, y0).
template <std::uint32_t channels>
void load_row(const std::uint8_t* p, std::uint32_t width, V4* dst) {
    for (std::uint32_t x = 0; x < width; ++x, p += channels) {
        const float a = channels == 4 ? float(p[3]) : 255.0f;
        const float f = a * (1.0f / 255.0f);
        dst[x] = V4{float(p[0]) * f, float(p[1]) * f, float(p[2]) * f, a};
    }
}

auto rgba_loader(const PixelRows& picture, std::uint32_t x0, std::uint32_t y0) {
    return [picture, x0, y0](std::uint32_t y, std::uint32_t from, std::uint32_t n, V4* dst) {
        const std::uint8_t* p = picture.row(y0 + y) + std::size_t(x0 + from) * picture.channels;
        if (picture.channels == 4) {
            load_row<4>(p, n, dst);
        } else {
            load_row<3>(p, n, dst);
        }
    };
}

inline std::uint8_t to_byte(float v) {
    return std::uint8_t(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// Back to straight alpha; ringing of the filter beyond 0..255 is clamped.
inline void to_straight_rgba(const V4* src, std::uint32_t n, std::uint8_t* p) {
    for (std::uint32_t i = 0; i < n; ++i, p += 4) {
        const V4 v = src[i];
        const std::uint8_t a = to_byte(v[3]);
        if (a == 0) {
            std::memset(p, 0, 4);
            continue;
        }
        const float unpremultiply = 255.0f / std::clamp(v[3], 1e-3f, 255.0f);
        p[0] = to_byte(v[0] * unpremultiply);
        p[1] = to_byte(v[1] * unpremultiply);
        p[2] = to_byte(v[2] * unpremultiply);
        p[3] = a;
    }
}

auto rgba_storer(RgbaImage& image) {
    return [&image](std::uint32_t y, std::uint32_t x0, std::uint32_t n, const V4* src) {
        to_straight_rgba(src, n, image.pixel(x0, y));
    };
}

// Each whole row, as straight RGBA, to `sink`; the passes hand over whole rows.
auto sink_storer(std::uint32_t width, const RowSink& sink) {
    return [width, &sink](std::uint32_t y, std::uint32_t x0, std::uint32_t n, const V4* src) {
        thread_local std::vector<std::uint8_t> row;
        row.resize(std::size_t(width) * 4);
        to_straight_rgba(src, n, row.data() + std::size_t(x0) * 4);
        if (x0 + n == width) sink(y, row.data());
    };
}

// Native-endian ARGB32 words, colour never above alpha as cairo requires.
auto argb32_storer(std::uint8_t* data, std::size_t stride) {
    return [data, stride](std::uint32_t y, std::uint32_t x0, std::uint32_t n, const V4* src) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + stride * y) + x0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const V4 v = src[i];
            const std::uint8_t a = to_byte(v[3]);
            const float limit = float(a);
            const auto channel = [limit](float c) {
                return std::uint32_t(std::clamp(c, 0.0f, limit) + 0.5f);
            };
            row[i] = (std::uint32_t(a) << 24) | (channel(v[0]) << 16) | (channel(v[1]) << 8) |
                     channel(v[2]);
        }
    };
}

constexpr std::size_t kColumnsFirstBudget = 16u << 20;

// Which outputs of a resize to scaled_width x scaled_height are made: the window (left, top,
// width, height), all of it by default.
struct OutputWindow {
    std::uint32_t scaled_width, scaled_height, left, top, width, height;
};

OutputWindow whole(std::uint32_t width, std::uint32_t height) {
    return {width, height, 0, 0, width, height};
}

template <class Store>
void resample(const PixelRows& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
              const Kernel& horizontal, const Kernel& vertical, Store&& store);

// Lanczos3 from the rectangle (x0, y0, w, h) of `image` to the window `out` of its resized
// form, handed row by row (strip by strip) to `store`, rows counted from the window's top.
template <class Store>
void resample(const PixelRows& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
              std::uint32_t h, const OutputWindow& out, Store&& store) {
    resample(image, x0, y0, w, lanczos3_kernel(w, out.scaled_width, out.left, out.width),
             lanczos3_kernel(h, out.scaled_height, out.top, out.height), store);
}

// The same with the kernels given; w is the rectangle's width.
template <class Store>
void resample(const PixelRows& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
              const Kernel& horizontal, const Kernel& vertical, Store&& store) {
    // Columns first is the cheaper order (the column pass is the better vectorised one), as
    // long as the input rows a band reaches stay small; a picture shrunk by a large factor
    // goes through the row pass first so that its bands hold only reduced rows.
    const auto band_rows =
        std::size_t(double(band_height(vertical)) * vertical.scale) + vertical.taps;
    if (band_rows * w * sizeof(V4) <= kColumnsFirstBudget) {
        columns_then_rows(vertical, horizontal, rgba_loader(image, x0, y0), store);
    } else {
        rows_then_columns(horizontal, vertical, rgba_loader(image, x0, y0), store);
    }
}

// The blur's kernel for sigma over a picture of that many samples along one axis.
Kernel blur_kernel(std::uint32_t size, float sigma, std::uint32_t longest_side) {
    if (!(sigma > 0.0f)) sigma = 1.0f;
    // Beyond the picture's own size a wider reach only repeats clamped edge pixels.
    sigma = std::min(sigma, float(longest_side) * 4.0f + 1.0f);
    return gaussian_kernel(size, sigma);
}

template <class Store>
void blur(const PixelRows& image, float sigma, Store&& store) {
    const std::uint32_t longest = std::max(image.width, image.height);
    columns_then_rows(blur_kernel(image.height, sigma, longest),
                      blur_kernel(image.width, sigma, longest), rgba_loader(image, 0, 0), store);
}

// Blurred samples kept in 1/64 of a level.
constexpr float kGridScale = 64.0f;

// The blurred rows of the padded grid (`pad` samples on every side), of which the grid keeps
// its own samples and kGridMargin around them.
auto grid_storer(BlurGrid& grid, std::uint32_t pad) {
    return [&grid, pad](std::uint32_t y, std::uint32_t x0, std::uint32_t n, const V4* src) {
        const std::uint32_t m = BlurGrid::kMargin;
        if (y + m < pad || y >= pad + grid.height + m) return;
        const std::size_t row = grid.width + 2 * m;
        std::int16_t* out = grid.samples.data() + std::size_t(y + m - pad) * row * 4;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t x = x0 + i;
            if (x + m < pad || x >= pad + grid.width + m) continue;
            std::int16_t* p = out + std::size_t(x + m - pad) * 4;
            for (int c = 0; c < 4; ++c) {
                p[c] = std::int16_t(
                    std::lrint(std::clamp(src[i][c] * kGridScale, -32768.0f, 32767.0f)));
            }
        }
    };
}

// The picture's samples premultiplied, continued by `pad` samples on every side. The screen's
// blur repeats its outermost pixels beyond its edges, which lie half a pixel inside, not half
// a grid square: the continuation is the outermost sample extrapolated linearly from the one
// next to it to that pixel's place.
auto padded_loader(const PixelRows& picture, std::uint32_t pad, std::uint32_t factor) {
    const float a = float(factor - 1) / float(2 * factor);
    const auto pixel = [picture](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = picture.row(y) + std::size_t(x) * picture.channels;
        const float alpha = picture.channels == 4 ? float(p[3]) : 255.0f;
        const float f = alpha * (1.0f / 255.0f);
        return V4{float(p[0]) * f, float(p[1]) * f, float(p[2]) * f, alpha};
    };
    // Along one axis: the samples (at most two) and weights that make position i.
    const auto along = [a](std::int64_t i, std::uint32_t size) {
        struct Mix {
            std::uint32_t first, second;
            float w_first, w_second;
        };
        if (i >= 0 && i < std::int64_t(size)) return Mix{std::uint32_t(i), std::uint32_t(i), 1, 0};
        if (size < 2) return Mix{0, 0, 1, 0};
        if (i < 0) return Mix{0, 1, 1 + a, -a};
        return Mix{size - 1, size - 2, 1 + a, -a};
    };
    return [=](std::uint32_t y, std::uint32_t from, std::uint32_t n, V4* dst) {
        const auto my = along(std::int64_t(y) - pad, picture.height);
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto mx = along(std::int64_t(from + i) - pad, picture.width);
            const auto column = [&](std::uint32_t x) {
                return splat(my.w_first) * pixel(x, my.first) +
                       splat(my.w_second) * pixel(x, my.second);
            };
            dst[i] = splat(mx.w_first) * column(mx.first) + splat(mx.w_second) * column(mx.second);
        }
    };
}

// The four samples of Catmull-Rom interpolation for screen pixel `x` of a grid of `size`
// samples, `factor` pixels each: their (clamped) indices and weights.
struct CubicTaps {
    std::array<std::uint32_t, 4> index;
    std::array<float, 4> weight;
};

CubicTaps cubic_taps(std::uint32_t x, std::uint32_t factor, std::uint32_t size) {
    const double u = (double(x) + 0.5) / double(factor) - 0.5;
    const double i = std::floor(u);
    const double t = u - i, t2 = t * t, t3 = t2 * t;
    const double w[4] = {(-t3 + 2 * t2 - t) / 2, (3 * t3 - 5 * t2 + 2) / 2,
                         (-3 * t3 + 4 * t2 + t) / 2, (t3 - t2) / 2};
    CubicTaps taps;
    for (int k = 0; k < 4; ++k) {
        const auto at = std::int64_t(i) - 1 + k;
        // Stored from kMargin samples before the first.
        const std::int64_t m = BlurGrid::kMargin;
        taps.index[k] =
            std::uint32_t(std::clamp<std::int64_t>(at, -m, std::int64_t(size) - 1 + m) + m);
        taps.weight[k] = float(w[k]);
    }
    return taps;
}

using I4 = std::int32_t __attribute__((vector_size(16)));
using S4 = std::int16_t __attribute__((vector_size(8)));

inline V4 grid_sample(const BlurGrid& grid, std::uint32_t column, std::uint32_t row) {
    const std::size_t stride = grid.width + 2 * BlurGrid::kMargin;
    S4 p;
    std::memcpy(&p, grid.samples.data() + (std::size_t(row) * stride + column) * 4, sizeof p);
    return __builtin_convertvector(p, V4) * splat(1.0f / kGridScale);
}

// to_byte of each of the four values.
inline I4 to_bytes(V4 v) {
    v = v < splat(0.0f) ? splat(0.0f) : v;
    v = v > splat(255.0f) ? splat(255.0f) : v;
    return __builtin_convertvector(v + splat(0.5f), I4);
}

// Each colour value c (lanes 0 to 2) darkened to the integer part of c * brightness, limited
// to 0..255, in 32-bit floats (NaN gives 0); alpha (lane 3) kept.
inline I4 darkened(const I4 c, float brightness) {
    V4 x = __builtin_convertvector(c, V4) * V4{brightness, brightness, brightness, 1.0f};
    x = x >= splat(255.0f) ? splat(255.0f) : x;
    x = x > splat(0.0f) ? x : splat(0.0f);
    return __builtin_convertvector(x, I4);
}

// One straight 8-bit pixel from a premultiplied one, as to_straight_rgba makes it, darkened.
inline void straight_pixel(const V4 v, float brightness, std::uint8_t* p) {
    const std::uint8_t a = to_byte(v[3]);
    if (a == 0) {
        std::memset(p, 0, 4);
        return;
    }
    const float unpremultiply = 255.0f / std::clamp(v[3], 1e-3f, 255.0f);
    I4 c = to_bytes(v * splat(unpremultiply));
    c[3] = a;
    const I4 d = darkened(c, brightness);
    p[0] = std::uint8_t(d[0]);
    p[1] = std::uint8_t(d[1]);
    p[2] = std::uint8_t(d[2]);
    p[3] = a;
}

// The same as the word of a cairo image surface; an opaque pixel needs no premultiplying.
inline std::uint32_t premultiplied_pixel(const V4 v, float brightness) {
    const I4 c = to_bytes(v * splat(255.0f / std::clamp(v[3], 1e-3f, 255.0f)));
    if (c[3] == 255) {
        const I4 d = darkened(c, brightness);
        return 0xff000000u | std::uint32_t(d[0]) << 16 | std::uint32_t(d[1]) << 8 |
               std::uint32_t(d[2]);
    }
    std::uint8_t rgba[4];
    straight_pixel(v, brightness, rgba);
    return premultiplied_argb32(rgba[0], rgba[1], rgba[2], rgba[3]);
}

// Screen row y, the columns whose taps `xs` holds, with `column` as room for the grid's row
// at y.
void upscale_row(const BlurGrid& grid, std::uint32_t y, std::span<const CubicTaps> xs,
                 float brightness, GridPixels kind, std::uint8_t* out, std::vector<V4>& column) {
    const CubicTaps ys = cubic_taps(y, grid.factor, grid.height);
    const std::uint32_t lo = xs.front().index[0], hi = xs.back().index[3];
    column.resize(grid.width + 2 * BlurGrid::kMargin);
    for (std::uint32_t c = lo; c <= hi; ++c) {
        V4 v = splat(ys.weight[0]) * grid_sample(grid, c, ys.index[0]);
        for (int k = 1; k < 4; ++k) v += splat(ys.weight[k]) * grid_sample(grid, c, ys.index[k]);
        column[c] = v;
    }
    for (std::size_t i = 0; i < xs.size(); ++i, out += 4) {
        const CubicTaps& t = xs[i];
        V4 v = splat(t.weight[0]) * column[t.index[0]];
        for (int k = 1; k < 4; ++k) v += splat(t.weight[k]) * column[t.index[k]];
        if (kind == GridPixels::StraightRgba) {
            straight_pixel(v, brightness, out);
            continue;
        }
        const std::uint32_t word = premultiplied_pixel(v, brightness);
        std::memcpy(out, &word, 4);
    }
}

}  // namespace

RgbaImage resample_lanczos3(const PixelRows& picture, const AxisMap& x, const AxisMap& y) {
    RgbaImage out(x.count, y.count);
    if (picture.empty() || out.empty()) return out;
    resample(picture, 0, 0, picture.width, lanczos3_kernel(picture.width, x),
             lanczos3_kernel(picture.height, y), rgba_storer(out));
    return out;
}

BlurGrid blur_to_grid(const PixelRows& picture, float sigma, std::uint32_t factor) {
    BlurGrid grid;
    if (picture.empty()) return grid;
    grid.width = picture.width;
    grid.height = picture.height;
    grid.factor = std::max(factor, 1u);
    const std::uint32_t m = BlurGrid::kMargin;
    grid.samples.resize(std::size_t(grid.width + 2 * m) * (grid.height + 2 * m) * 4);
    if (picture.channels == 4) {
        for (std::uint32_t y = 0; y < picture.height && grid.opaque; ++y) {
            const std::uint8_t* p = picture.row(y);
            for (std::uint32_t x = 0; x < picture.width; ++x) {
                if (p[std::size_t(x) * 4 + 3] != 255) {
                    grid.opaque = false;
                    break;
                }
            }
        }
    }
    // Wide enough that the kernel never reaches past the continuation.
    if (!(sigma > 0.0f)) sigma = 1.0f;
    sigma = std::min(sigma, float(std::max(grid.width, grid.height)) * 4.0f + 1.0f);
    const auto pad = std::uint32_t(std::ceil(2.0f * sigma)) + m;
    const std::uint32_t w = grid.width + 2 * pad, h = grid.height + 2 * pad;
    columns_then_rows(gaussian_kernel(h, sigma), gaussian_kernel(w, sigma),
                      padded_loader(picture, pad, grid.factor), grid_storer(grid, pad));
    return grid;
}

void upscale_grid(const BlurGrid& grid, std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                  std::uint32_t height, float brightness, GridPixels kind, std::uint8_t* out,
                  std::size_t stride) {
    if (grid.empty() || width == 0 || height == 0) return;
    std::vector<CubicTaps> xs(width);
    for (std::uint32_t i = 0; i < width; ++i) xs[i] = cubic_taps(x0 + i, grid.factor, grid.width);
    parallel_for(height, std::size_t(width) * 24, [&](std::size_t begin, std::size_t end) {
        std::vector<V4> column;
        for (std::size_t r = begin; r < end; ++r) {
            upscale_row(grid, y0 + std::uint32_t(r), xs, brightness, kind, out + stride * r,
                        column);
        }
    });
}

SurfacePtr new_argb32_surface(std::uint32_t width, std::uint32_t height, const char* failure) {
    // Beyond int, cairo would see a negative size.
    const bool representable =
        width <= std::uint32_t(INT32_MAX) && height <= std::uint32_t(INT32_MAX);
    SurfacePtr surface(cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, representable ? int(width) : -1, representable ? int(height) : -1));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw Error(cairo_status_to_string(cairo_surface_status(surface.get()))).context(failure);
    }
    cairo_surface_flush(surface.get());
    return surface;
}

RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    if (width == image.width && height == image.height) return image;
    return resize_lanczos3_window(image, width, height, 0, 0, width, height);
}

RgbaImage resize_lanczos3_window(const RgbaImage& image, std::uint32_t scaled_width,
                                 std::uint32_t scaled_height, std::uint32_t left, std::uint32_t top,
                                 std::uint32_t width, std::uint32_t height) {
    return resize_lanczos3_window(image.rows(), scaled_width, scaled_height, left, top, width,
                                  height);
}

RgbaImage resize_lanczos3_window(const PixelRows& image, std::uint32_t scaled_width,
                                 std::uint32_t scaled_height, std::uint32_t left, std::uint32_t top,
                                 std::uint32_t width, std::uint32_t height) {
    left = std::min(left, scaled_width);
    top = std::min(top, scaled_height);
    width = std::min(width, scaled_width - left);
    height = std::min(height, scaled_height - top);
    RgbaImage out(width, height);
    if (image.empty() || out.empty()) return out;
    resample(image, 0, 0, image.width, image.height,
             OutputWindow{scaled_width, scaled_height, left, top, width, height}, rgba_storer(out));
    return out;
}

RgbaImage gaussian_blur(const RgbaImage& image, float sigma) {
    if (image.empty()) return image;
    RgbaImage out(image.width, image.height);
    blur(image.rows(), sigma, rgba_storer(out));
    return out;
}

void gaussian_blur(const RgbaImage& image, float sigma, const RowSink& sink) {
    gaussian_blur(image.rows(), sigma, sink);
}

void gaussian_blur(const PixelRows& image, float sigma, const RowSink& sink) {
    if (image.empty()) return;
    blur(image, sigma, sink_storer(image.width, sink));
}

SurfacePtr to_cairo_surface(const RgbaImage& image) {
    SurfacePtr surface = new_argb32_surface(image.width, image.height);
    std::uint8_t* data = cairo_image_surface_get_data(surface.get());
    const std::size_t stride = std::size_t(cairo_image_surface_get_stride(surface.get()));
    for (std::uint32_t y = 0; y < image.height; ++y) {
        premultiply_row(image.pixel(0, y), image.width,
                        reinterpret_cast<std::uint32_t*>(data + stride * y));
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

SurfacePtr square_avatar_surface(const RgbaImage& image, std::uint32_t side) {
    return square_avatar_surface(image.rows(), side);
}

SurfacePtr square_avatar_surface(const PixelRows& image, std::uint32_t side) {
    if (image.empty() || side == 0) {
        throw Error(ErrorKind::InvalidInput, "Empty picture");
    }
    const std::uint32_t square = std::min(image.width, image.height);
    const std::uint32_t x0 = (image.width - square) / 2;
    const std::uint32_t y0 = (image.height - square) / 2;
    SurfacePtr surface = new_argb32_surface(side, side);
    std::uint8_t* data = cairo_image_surface_get_data(surface.get());
    const std::size_t stride = std::size_t(cairo_image_surface_get_stride(surface.get()));
    resample(image, x0, y0, square, square, whole(side, side), argb32_storer(data, stride));
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

}  // namespace kelpdm::greeter
