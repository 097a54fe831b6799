// One frame of the greeter's widgets on a 1920 x 1080 frame, without the wallpaper: drawn
// directly, and through the fade's intermediate group. A frame is drawn about every 16 ms, so
// the widgets should stay well under a millisecond.
#include <benchmark/benchmark.h>

#include "login_screen.hpp"

namespace kelpdm::greeter {
namespace {

using bench::Screen;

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
