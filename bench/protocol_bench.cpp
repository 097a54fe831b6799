// Reading and writing the `users` answer with 3, 300 and 3,000 users, shaped as the daemon
// sends them for a large site (login name, full name, a home under a long directory, no
// picture). Two figures each: the call repeated in this process (warm heap and caches), and
// the call made once in a fresh process, as the greeter and the daemon make it when they start
// (the program runs itself once per repetition: --fresh=parse|write N). The fresh figures are
// the clock on the wall (the time column), and, as counters, the CPU time of the call, page
// faults included (cpu_ms: the figure to read on a busy machine), and its page faults.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kelpdm/protocol.hpp"

namespace {

kelpdm::Response users_answer(int count) {
    kelpdm::response::Users users;
    users.users.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "user%04d", i);
        users.users.push_back(kelpdm::UserInfo{name, "User Number " + std::to_string(i),
                                               "/tmp/kelpdm-scratch-2dk1a9/homes-x8d0qv/" +
                                                   std::string(name),
                                               std::nullopt});
    }
    return users;
}

std::size_t users_in(const kelpdm::Response& r) {
    return std::get<kelpdm::response::Users>(r).users.size();
}

void BM_ParseUsers(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const std::string line = kelpdm::to_json(users_answer(count));
    for (auto _ : state) {
        kelpdm::Response r = kelpdm::parse_response(line);
        if (users_in(r) != static_cast<std::size_t>(count)) std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
    state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_ParseUsers)->Arg(3)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_WriteUsers(benchmark::State& state) {
    const kelpdm::Response answer = users_answer(static_cast<int>(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        // As the daemon sends it: a fresh string each time.
        std::string json;
        json.reserve(128);
        kelpdm::write_json(json, answer);
        size = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteUsers)->Arg(3)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

// ---- the first call of a fresh process ----

const char* self_path;

// The clock on the wall, the CPU time of the calling thread (page faults included) and the
// page faults, between two points of the child.
struct Sample {
    double wall = 0;
    double cpu = 0;
    double faults = 0;
};

struct Meter {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    timespec cpu = now_cpu();
    long faults = now_faults();

    static timespec now_cpu() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t;
    }
    static long now_faults() {
        rusage u{};
        ::getrusage(RUSAGE_THREAD, &u);
        return u.ru_minflt + u.ru_majflt;
    }
    Sample stop() const {
        const timespec c = now_cpu();
        return Sample{
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
            double(c.tv_sec - cpu.tv_sec) + double(c.tv_nsec - cpu.tv_nsec) * 1e-9,
            double(now_faults() - faults)};
    }
};

// In the child: the input is made the way the program that reads or writes it has it (a line
// read from the socket, a list of records from the password file), then one call is measured.
int fresh_call(std::string_view what, int count) {
    Sample sample;
    if (what == "parse") {
        // The line comes through a pipe, as it comes through the socket.
        std::string line;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) line.append(buffer, std::size_t(n));
        const Meter meter;
        kelpdm::Response r = kelpdm::parse_response(line);
        sample = meter.stop();
        if (users_in(r) != static_cast<std::size_t>(count)) return 1;
    } else {
        const kelpdm::Response answer = users_answer(count);
        const Meter meter;
        std::string json;
        json.reserve(128);
        kelpdm::write_json(json, answer);
        sample = meter.stop();
        benchmark::DoNotOptimize(json);
    }
    std::printf("%.9f %.9f %.0f\n", sample.wall, sample.cpu, sample.faults);
    return 0;
}

Sample run_fresh(const char* what, int count, const std::string& input) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    const std::string count_arg = std::to_string(count);
    const std::string what_arg = std::string("--fresh=") + what;
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(self_path, self_path, what_arg.c_str(), count_arg.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) std::abort();
        done += std::size_t(n);
    }
    ::close(in[1]);
    char text[128] = {};
    std::size_t got = 0;
    ssize_t n;
    while (got + 1 < sizeof text && (n = ::read(out[0], text + got, sizeof text - 1 - got)) > 0) {
        got += std::size_t(n);
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    Sample sample;
    if (std::sscanf(text, "%lf %lf %lf", &sample.wall, &sample.cpu, &sample.faults) != 3) {
        std::abort();
    }
    return sample;
}

void fresh(benchmark::State& state, const char* what) {
    const auto count = static_cast<int>(state.range(0));
    const std::string input = std::string_view(what) == "parse"
                                  ? kelpdm::to_json(users_answer(count))
                                  : std::string();
    Sample sample;
    for (auto _ : state) {
        sample = run_fresh(what, count, input);
        state.SetIterationTime(sample.wall);
    }
    // One iteration per repetition: the statistics over the repetitions are those of the calls.
    state.counters["cpu_ms"] = sample.cpu * 1e3;
    state.counters["page_faults"] = sample.faults;
}

void BM_ParseUsersFreshProcess(benchmark::State& state) {
    fresh(state, "parse");
}
void BM_WriteUsersFreshProcess(benchmark::State& state) {
    fresh(state, "write");
}

double minimum(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double maximum(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

// One call per process: a repetition is one process, the statistics are over 15 of them.
#define KELPDM_FRESH(name)                                                               \
    BENCHMARK(name)                                                                      \
        ->Arg(3)                                                                         \
        ->Arg(3000)                                                                      \
        ->Iterations(1)                                                                  \
        ->Repetitions(15)                                                                \
        ->ReportAggregatesOnly(true)                                                     \
        ->ComputeStatistics("min", minimum)                                              \
        ->ComputeStatistics("max", maximum)                                              \
        ->UseManualTime()                                                                \
        ->Unit(benchmark::kMicrosecond)
KELPDM_FRESH(BM_ParseUsersFreshProcess);
KELPDM_FRESH(BM_WriteUsersFreshProcess);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strncmp(argv[1], "--fresh=", 8) == 0) {
        return fresh_call(argv[1] + 8, std::atoi(argv[2]));
    }
    self_path = "/proc/self/exe";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
