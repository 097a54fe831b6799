// One frame of the greeter on a real Xvfb: the background painted over the whole frame, the
// widgets, and the upload (by reference through MIT-SHM, or in PutImage chunks on a server
// started without the extension: the third argument, 1 or 0; a strip that fits one small
// request, like the caret's, is copied into a PutImage either way); and a caret blink, which
// redraws and uploads only the password field's box. What a frame costs is the CPU of both
// processes, the greeter's and the X server's, which copies every uploaded byte again: the
// counters give both per frame (greeter_cpu_ms from this process's CPU clock, xserver_cpu_ms
// from the server's scheduler statistics in /proc), and each iteration ends with a round trip
// so that the server's work falls inside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelpdm_test/x_server.hpp"
#include "login_screen.hpp"
#include "render.hpp"
#include "widgets/common.hpp"
#include "window.hpp"

namespace kelpdm::greeter {
namespace {

// One Xvfb per screen size and transport, for the whole run; ended when the program exits.
test::XServer& xvfb(int width, int height, bool shared_memory) {
    static std::map<std::tuple<int, int, bool>, std::unique_ptr<test::XServer>> servers;
    auto& server = servers[{width, height, shared_memory}];
    if (!server) {
        const std::vector<std::string> extra =
            shared_memory ? std::vector<std::string>{}
                          : std::vector<std::string>{"-extension", "MIT-SHM"};
        server = std::make_unique<test::XServer>(test::XServer::xvfb(width, height, 24, extra));
    }
    return *server;
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time of another process, all its threads: the first field of each thread's
// /proc/<pid>/task/<tid>/schedstat, in nanoseconds (the tick-based times of /proc/<pid>/stat
// move in steps of 10 ms, too coarse for frames of a few milliseconds).
double other_cpu_seconds(pid_t pid) {
    namespace fs = std::filesystem;
    unsigned long long nanoseconds = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream file(task.path() / "schedstat");
        unsigned long long on_cpu = 0;
        if (file >> on_cpu) nanoseconds += on_cpu;
    }
    return static_cast<double>(nanoseconds) * 1e-9;
}

void round_trip(xcb_connection_t* conn) {
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

// A background like the prepared wallpaper: an opaque premultiplied surface of the screen size
// with varied pixels, painted over the whole frame each frame.
cairo_surface_t* make_background(int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x)
            row[x] = 0xFF000000u | ((x * 255 / width) << 16) | ((y * 255 / height) << 8) | 0x40;
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// The greeter's frame on its window, with the login screen drawn into it.
class Scene {
  public:
    explicit Scene(const benchmark::State& state)
        : server_(xvfb(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                       state.range(2) != 0)),
          display_(set_display(server_.display())),
          window_(GreeterWindow::create()),
          frame_(Renderer::create(window_.width(), window_.height())),
          background_(make_background(window_.width(), window_.height())),
          screen_(frame_.surface()) {
        draw({0, 0, frame_.width(), frame_.height()});  // avatars looked up and decoded once
    }
    ~Scene() { cairo_surface_destroy(background_); }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    GreeterWindow& window() { return window_; }
    Renderer& frame() { return frame_; }
    pid_t server_pid() const { return server_.pid(); }

    // The background and the widgets inside `rect`, as the event loop redraws a damaged part
    // (once the last upload has been read).
    void draw(const PixelRect& rect) {
        window_.wait_for_upload();
        cairo_t* cr = cairo_create(frame_.surface());
        cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
        cairo_clip(cr);
        cairo_set_source_surface(cr, background_, 0, 0);
        cairo_paint(cr);
        screen_.draw(cr, 1.0);
        cairo_destroy(cr);
    }

    PixelRect panel_box() const { return PixelRect::covering(screen_.form().geometry().panel); }
    // The password field's box, where the caret blinks.
    PixelRect caret_box() const {
        return PixelRect::covering(screen_.form().geometry().password_box);
    }

  private:
    static bool set_display(const std::string& display) {
        return setenv("DISPLAY", display.c_str(), 1) == 0;
    }

    test::XServer& server_;
    bool display_;
    GreeterWindow window_;
    Renderer frame_;
    cairo_surface_t* background_;
    bench::Screen screen_;
};

// Runs `frame` once per iteration and reports both processes' CPU time per frame.
template <class F>
void measure(benchmark::State& state, Scene& scene, F&& frame) {
    const double greeter_start = process_cpu_seconds();
    const double server_start = other_cpu_seconds(scene.server_pid());
    for (auto _ : state) {
        frame();
        round_trip(scene.window().conn());
    }
    const double greeter = process_cpu_seconds() - greeter_start;
    const double server = other_cpu_seconds(scene.server_pid()) - server_start;
    using benchmark::Counter;
    state.counters["shared"] = scene.window().transport(scene.frame()) == Transport::SharedMemory;
    state.counters["greeter_cpu_ms"] = Counter(greeter * 1e3, Counter::kAvgIterations);
    state.counters["xserver_cpu_ms"] = Counter(server * 1e3, Counter::kAvgIterations);
    state.counters["total_cpu_ms"] = Counter((greeter + server) * 1e3, Counter::kAvgIterations);
}

// Draw and upload of the whole frame, as after a state change or an exposure.
void BM_FullFrame(benchmark::State& state) {
    Scene scene(state);
    const PixelRect whole{0, 0, scene.frame().width(), scene.frame().height()};
    measure(state, scene, [&] {
        scene.draw(whole);
        scene.window().put_image(scene.frame());
    });
}

// The drawing alone: background and widgets over the whole frame.
void BM_FullFrameDrawOnly(benchmark::State& state) {
    Scene scene(state);
    const PixelRect whole{0, 0, scene.frame().width(), scene.frame().height()};
    measure(state, scene, [&] {
        scene.draw(whole);
        cairo_surface_flush(scene.frame().surface());
    });
}

// The upload alone, to tell it from the drawing.
void BM_FullFrameUploadOnly(benchmark::State& state) {
    Scene scene(state);
    measure(state, scene, [&] { scene.window().put_image(scene.frame()); });
}

// A caret blink: the password field's box redrawn (background and widgets clipped to it) and
// uploaded as one region.
void BM_CaretBlink(benchmark::State& state) {
    Scene scene(state);
    const PixelRect box = scene.caret_box();
    state.counters["region_px"] = static_cast<double>(box.area());
    measure(state, scene, [&] {
        scene.draw(box);
        scene.window().put_region(scene.frame(), box);
    });
}

// A caret blink once both looks of the caret's strip are kept: the other look copied into the
// frame and uploaded, nothing drawn. The strip is the caret (2 x 24) with a 2-pixel margin.
void BM_CaretBlinkCopied(benchmark::State& state) {
    Scene scene(state);
    const PixelRect strip{scene.caret_box().x + 18, scene.caret_box().y + 6, 6, 28};
    scene.draw(strip);
    const std::vector<std::uint32_t> looks[2] = {scene.frame().read_rect(strip),
                                                 std::vector<std::uint32_t>(6 * 28, 0xFFFFFFFFu)};
    state.counters["region_px"] = static_cast<double>(strip.area());
    int phase = 0;
    measure(state, scene, [&] {
        phase ^= 1;
        scene.window().wait_for_upload();
        scene.frame().write_rect(strip, looks[phase]);
        scene.window().put_region(scene.frame(), strip);
    });
}

// The login panel (400 x 320) redrawn and uploaded, as after a key press in a field.
void BM_PanelRegion(benchmark::State& state) {
    Scene scene(state);
    const PixelRect panel = scene.panel_box();
    state.counters["region_px"] = static_cast<double>(panel.area());
    measure(state, scene, [&] {
        scene.draw(panel);
        scene.window().put_region(scene.frame(), panel);
    });
}

// The caret itself (2 x 24 pixels) uploaded, without drawing.
void BM_CaretRegionUploadOnly(benchmark::State& state) {
    Scene scene(state);
    const PixelRect caret{scene.caret_box().x + 20, scene.caret_box().y + 8, 2, 24};
    measure(state, scene, [&] { scene.window().put_region(scene.frame(), caret); });
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080, 1})->Args({3840, 2160, 1})->Unit(benchmark::kMillisecond)->Repetitions(3);
}

// Both transports, for the benchmarks that upload.
void sizes_and_transports(benchmark::internal::Benchmark* b) {
    sizes(b);
    b->Args({1920, 1080, 0})->Args({3840, 2160, 0});
}

BENCHMARK(BM_FullFrame)->Apply(sizes_and_transports);
BENCHMARK(BM_FullFrameDrawOnly)->Apply(sizes);
BENCHMARK(BM_FullFrameUploadOnly)->Apply(sizes_and_transports);
BENCHMARK(BM_CaretBlink)->Apply(sizes_and_transports);
BENCHMARK(BM_CaretBlinkCopied)->Apply(sizes_and_transports);
BENCHMARK(BM_PanelRegion)->Apply(sizes_and_transports);
BENCHMARK(BM_CaretRegionUploadOnly)->Apply(sizes_and_transports);

}  // namespace
}  // namespace kelpdm::greeter

BENCHMARK_MAIN();
