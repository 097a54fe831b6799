// One frame of the greeter's widgets on a 1920 x 1080 frame, without the wallpaper: drawn
// directly, and through the fade's intermediate group. A frame is drawn about every 16 ms, so
// the widgets should stay well under a millisecond.
#include <benchmark/benchmark.h>

#include "login_screen.hpp"

namespace kelpdm::greeter {
namespace {

using bench::Screen;
namespace fs = std::filesystem;

void run_frames(benchmark::State& state, double alpha, bool list_open, bool widgets = true,
                int parts = Screen::Everything) {
    Screen screen;
    screen.draw_only(parts);
    screen.sessions().open = list_open;
    if (list_open) screen.sessions().hovered = 1;
    screen.frame(alpha);  // the first frame looks up and decodes the avatars
    for (auto _ : state) screen.frame(alpha, widgets);
}

void BM_WidgetsFrame(benchmark::State& state) {
    run_frames(state, 1.0, false);
}
void BM_WidgetsFrameSessionListOpen(benchmark::State& state) {
    run_frames(state, 1.0, true);
}
void BM_WidgetsFadeFrame(benchmark::State& state) {
    run_frames(state, 0.25, false);
}
void BM_WidgetsFadeFrameOneGroup(benchmark::State& state) {
    Screen screen;
    screen.use_one_group();
    screen.frame(0.25);
    for (auto _ : state) screen.frame(0.25);
}
void BM_FadeGroupAlone(benchmark::State& state) {
    run_frames(state, 0.25, false, false);
}
void BM_UserRowAlone(benchmark::State& state) {
    run_frames(state, 1.0, false, true, Screen::UserRow);
}
void BM_LoginFormAlone(benchmark::State& state) {
    run_frames(state, 1.0, false, true, Screen::Form);
}
void BM_SessionListOpenAlone(benchmark::State& state) {
    run_frames(state, 1.0, true, true, Screen::Sessions);
}
void BM_PowerButtonsAlone(benchmark::State& state) {
    run_frames(state, 1.0, false, true, Screen::Power);
}

// The user row's first frame on a 1920 x 1080 frame with N users who have no picture: a fresh
// list each time, so that every frame looks its users' pictures up, as the greeter's first
// frame does. The row is centred: beyond some twenty users it runs off the screen.
void BM_UserRowFirstFrame(benchmark::State& state) {
    const fs::path root = bench::make_temp_dir();
    std::vector<UserInfo> users;
    for (int i = 0; i < state.range(0); ++i) {
        users.push_back(bench::user(root, "user" + std::to_string(i),
                                    "User Number " + std::to_string(i)));
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
    cairo_t* cr = cairo_create(surface);
    PangoContext* text = pango_cairo_create_context(cr);
    const Theme theme;
    for (auto _ : state) {
        state.PauseTiming();
        UserList list(users, AvatarCache(UserList::avatar_size, root / "icons"));
        list.place(960, 540);
        state.ResumeTiming();
        list.render(cr, text, theme);
        cairo_surface_flush(surface);
    }
    g_object_unref(text);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

BENCHMARK(BM_UserRowFirstFrame)->Arg(3)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WidgetsFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_WidgetsFrameSessionListOpen)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_WidgetsFadeFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_WidgetsFadeFrameOneGroup)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_FadeGroupAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_UserRowAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_LoginFormAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_SessionListOpenAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_PowerButtonsAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace
}  // namespace kelpdm::greeter

BENCHMARK_MAIN();
