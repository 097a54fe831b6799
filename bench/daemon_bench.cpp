// Round trips of the list requests over the daemon's socket: a test-mode server runs in this
// process on a socket of its own, and each benchmark thread is one blocking client.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "conversation.hpp"
#include "kelpdm/fd.hpp"
#include "kelpdm/log.hpp"
#include "runtime.hpp"
#include "sessions.hpp"
#include "test_mode.hpp"

namespace {

std::filesystem::path socket_path() {
    static const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                              ("kelpdm-bench-" + std::to_string(::getpid())) /
                                              "kelpdm.sock";
    return path;
}

// The server lives for the whole benchmark program, its coroutines on a thread of their own.
class InProcessDaemon {
  public:
    InProcessDaemon() : services_(std::make_shared<const kelpdmd::Services>(runtime_.pool())) {
        kelpdm::log::init(kelpdm::log::Options{*kelpdm::log::Filter::parse("warn"), false});
        ::unsetenv("NOTIFY_SOCKET");
        server_ = std::thread([this] { runtime_.block_on(serve(runtime_, services_)); });
        while (!std::filesystem::exists(socket_path())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The mode ends at SIGTERM, as the daemon's does.
    ~InProcessDaemon() {
        ::kill(::getpid(), SIGTERM);
        server_.join();
    }

  private:
    static asio::awaitable<int> serve(kelpdmd::Runtime& runtime,
                                      std::shared_ptr<const kelpdmd::Services> services) {
        kelpdmd::TestModeOptions options;
        options.socket_path = socket_path();
        auto mode = kelpdmd::run_test_mode(kelpdmd::Config{}, runtime, std::move(services), options);
        co_await std::move(mode);
        co_return 0;
    }

    kelpdmd::Runtime runtime_;
    std::shared_ptr<const kelpdmd::Services> services_;
    std::thread server_;
};

void ensure_daemon() {
    static InProcessDaemon daemon;
}

kelpdm::UniqueFd connect_client() {
    kelpdm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

// One request and its whole answer line.
bool round_trip(int fd, std::string_view request, std::string& answer) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return false;
    }
    answer.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        answer.append(buf, static_cast<std::size_t>(n));
        if (answer.back() == '\n') return true;
    }
}

void run_list(benchmark::State& state, std::string_view request) {
    ensure_daemon();
    kelpdm::UniqueFd fd = connect_client();
    std::string answer;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    std::int64_t errors = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (!round_trip(fd.get(), request, answer)) ++errors;
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
                .count());
    }
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    state.counters["median_us"] = benchmark::Counter(micros.empty() ? 0 : micros[micros.size() / 2],
                                                     benchmark::Counter::kAvgThreads);
    state.counters["errors"] = benchmark::Counter(static_cast<double>(errors));
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ListSessions(benchmark::State& state) {
    run_list(state, "{\"type\":\"list_sessions\"}\n");
}
void BM_ListUsers(benchmark::State& state) {
    run_list(state, "{\"type\":\"list_users\"}\n");
}

BENCHMARK(BM_ListSessions)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_ListUsers)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// `list_users` itself over a password file of N users who may log in, each with a home
// directory of their own that holds no picture (the common case of a large site), and an
// icon directory with nothing in it. Made once per N; removed at the program's end.
const std::filesystem::path& users_root() {
    static const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                              ("kelpdm-bench-users-" + std::to_string(::getpid()));
    return root;
}

std::filesystem::path passwd_of(int count) {
    const std::filesystem::path dir = users_root() / std::to_string(count);
    const std::filesystem::path passwd = dir / "passwd";
    if (std::filesystem::exists(passwd)) return passwd;
    std::filesystem::create_directories(dir / "icons");
    std::string text = "root:x:0:0:root:/root:/bin/bash\n";
    for (int i = 0; i < count; ++i) {
        const std::string name = "user" + std::to_string(i);
        const std::filesystem::path home = dir / "home" / name;
        std::filesystem::create_directories(home);
        text += name + ":x:" + std::to_string(1000 + i) + ":100:User Number " +
                std::to_string(i) + ",,,:" + home.string() + ":/bin/bash\n";
    }
    kelpdm::UniqueFd fd(::open(passwd.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd ||
        ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::abort();
    }
    return passwd;
}

void BM_ListUsersOfFile(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const std::filesystem::path passwd = passwd_of(count);
    const std::filesystem::path icons = passwd.parent_path() / "icons";
    for (auto _ : state) {
        auto users = kelpdmd::sessions::list_users(passwd, icons);
        if (users.size() != static_cast<std::size_t>(count)) std::abort();
        benchmark::DoNotOptimize(users);
    }
}
BENCHMARK(BM_ListUsersOfFile)->Arg(3)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(socket_path().parent_path(), ignored);
    std::filesystem::remove_all(users_root(), ignored);
    std::_Exit(0);  // the in-process daemon is not stopped; nothing of it needs to end cleanly
}
