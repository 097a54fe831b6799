// The test mode: the socket served to any number of clients at once, nothing else.
#pragma once

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "config.hpp"
#include "conversation.hpp"
#include "ipc.hpp"
#include "runtime.hpp"

namespace kelpdmd {

struct TestModeOptions {
    std::filesystem::path socket_path = kSocketPath;
    GreeterUidLookup greeter_uid = lookup_greeter_uid;
};

// Serves until SIGTERM or SIGINT; throws kelpdm::Error when the start-up fails. Each client
// task holds a share of `services`: tasks that still run when the mode has returned (they end
// only with the run time) keep what they use alive.
asio::awaitable<void> run_test_mode(Config config, Runtime& runtime,
                                    std::shared_ptr<const Services> services,
                                    TestModeOptions options = {});

// Serves one client until it closes, sends a line that cannot be read, or cannot be written
// to; logs its errors.
asio::awaitable<void> handle_test_client(ClientConnection connection,
                                         std::shared_ptr<const Services> services);

}  // namespace kelpdmd
