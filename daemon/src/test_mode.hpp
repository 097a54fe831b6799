// The test mode: the socket served to any number of clients at once, nothing else.
#pragma once

#include <filesystem>

#include <asio/awaitable.hpp>

#include "config.hpp"
#include "conversation.hpp"
#include "ipc.hpp"

namespace kelpdmd {

struct TestModeOptions {
    std::filesystem::path socket_path = kSocketPath;
    GreeterUidLookup greeter_uid = lookup_greeter_uid;
};

// Serves until SIGTERM or SIGINT; throws kelpdm::Error when the start-up fails.
asio::awaitable<void> run_test_mode(Config config, const Services& services,
                                    TestModeOptions options = {});

// Serves one client until it closes, sends a line that cannot be read, or cannot be written
// to; logs its errors.
asio::awaitable<void> handle_test_client(ClientConnection connection, const Services& services);

}  // namespace kelpdmd
