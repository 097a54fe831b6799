#include "test_mode.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "runtime.hpp"
#include "serve_support.hpp"

namespace kelpdmd {
namespace {

using testing::connect_to;
using testing::LogCapture;
using testing::send_text;
using testing::TempDir;

// A client task still reading the user list when the mode shuts down goes on using what serves
// it: the services must live until the last task is gone, not until the mode returns.
TEST(TestModeShutdown, AClientTaskOutlivingTheModeStillHasItsServices) {
    TempDir dir;
    const auto passwd = dir.path() / "passwd";
    {
        // Long enough that its list is still being read when the mode has ended.
        std::ofstream out(passwd);
        for (int i = 0; i < 40000; ++i) {
            out << "user" << i << ":x:" << 1000 + i % 50000 << ":100::/nonexistent/u" << i
                << ":/bin/bash\n";
        }
    }
    const auto socket = dir.path() / "kelpdm.sock";
    LogCapture log("debug");

    auto runtime = std::make_unique<Runtime>();
    auto services = std::make_shared<Services>(runtime->pool());
    services->passwd = passwd;
    // Long enough to live on the heap, where a use after its release shows.
    services->icons_dir = dir.path() / std::string(200, 'i');
    services->session_dirs = {};

    std::thread client([&] {
        kelpdm::UniqueFd fd;
        for (int i = 0; i < 1000 && !fd; ++i) {
            fd = connect_to(socket);
            if (!fd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        send_text(fd.get(), "{\"type\":\"list_users\"}\n");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log.text().find("Received request") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(::getpid(), SIGTERM);
    });
    auto body = [](Runtime& runtime, std::shared_ptr<const Services> services,
                   std::filesystem::path socket) -> asio::awaitable<int> {
        TestModeOptions options;
        options.socket_path = socket;
        options.greeter_uid = [] { return std::optional<uid_t>(); };
        auto mode = run_test_mode(Config{}, runtime, std::move(services), options);
        co_await std::move(mode);
        co_return 0;
    };
    // The mode holds the only share but for its client tasks.
    EXPECT_EQ(runtime->block_on(body(*runtime, std::move(services), socket)), 0);
    client.join();
    // The worker still serving the list is waited for here.
    runtime.reset();
}

}  // namespace
}  // namespace kelpdmd
