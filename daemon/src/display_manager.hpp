// The display-manager mode: the seat's X server on its terminal, the greeter and its one
// connection, the user's session, and back to the greeter, until SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "args.hpp"
#include "config.hpp"
#include "conversation.hpp"
#include "greeter.hpp"
#include "ipc.hpp"
#include "runtime.hpp"
#include "session.hpp"
#include "vt.hpp"
#include "x11.hpp"

namespace kelpdmd {

// The fixed paths of the mode, replaceable for tests.
struct DisplayManagerOptions {
    std::filesystem::path socket_path = kSocketPath;
    GreeterUidLookup greeter_uid = lookup_greeter_uid;
    std::filesystem::path console = vt::kConsolePath;
    x11::XServerOptions xserver;
    greeter::GreeterOptions greeter;
    session::StartOptions session;
    // The pause before a new greeter after a failed conversation.
    std::chrono::milliseconds error_pause{1000};
};

// Runs until SIGTERM or SIGINT (then returns after the ordered shutdown); throws kelpdm::Error
// for a failure that ends the run.
asio::awaitable<void> run_display_manager(Args args, Config config, Runtime& runtime,
                                          std::shared_ptr<const Services> services,
                                          DisplayManagerOptions options = {});

}  // namespace kelpdmd
