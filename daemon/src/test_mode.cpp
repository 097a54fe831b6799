#include "test_mode.hpp"

#include <csignal>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kelpdm/log.hpp"
#include "notify.hpp"

namespace kelpdmd {

namespace {

constexpr std::string_view kTarget = "kelpdmd";

// The loop never returns: it ends only as the losing branch when a signal comes.
asio::awaitable<void> accept_loop(Server& server, std::shared_ptr<const Services> services) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::optional<kelpdm::Error> failure;
        try {
            ClientConnection connection = co_await server.accept();
            asio::co_spawn(executor, handle_test_client(std::move(connection), services),
                           asio::detached);
        } catch (const kelpdm::Error& error) {
            failure = error;
        }
        if (!failure) continue;
        // Cancelled because a signal came: not a failed accept, and no reason to go on.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        kelpdm::log::error(kTarget, "Failed to accept connection: " + failure->message());
    }
}

}  // namespace

asio::awaitable<void> handle_test_client(ClientConnection connection,
                                         std::shared_ptr<const Services> services) {
    kelpdmd::AuthSession auth = services->new_auth_session();
    for (;;) {
        std::optional<kelpdm::Request> request;
        try {
            request = co_await connection.recv();
        } catch (const kelpdm::Error& error) {
            kelpdm::log::error(kTarget, "Error receiving request: " + error.message());
            co_return;
        }
        if (!request) {
            kelpdm::log::debug(kTarget, "Client disconnected");
            co_return;
        }
        // Nothing is started here: an accepted session request and its password go at once.
        // Called apart from the co_await: g++ 12 destroys by-value arguments there twice.
        auto handling = handle_greeter_request(std::move(*request), auth, *services);
        RequestOutcome outcome = co_await std::move(handling);
        outcome.session.reset();
        try {
            co_await connection.send(outcome.response);
        } catch (const kelpdm::Error& error) {
            kelpdm::log::error(kTarget, "Failed to send response: " + error.message());
            co_return;
        }
    }
}

// The configuration has been loaded and checked by now; nothing in it concerns this mode.
asio::awaitable<void> run_test_mode([[maybe_unused]] Config config, Runtime& runtime,
                                    std::shared_ptr<const Services> services,
                                    TestModeOptions options) {
    using namespace asio::experimental::awaitable_operators;
    kelpdm::log::info(kTarget, "Running in test mode (IPC only)");
    const Notifier& notifier = runtime.notifier();
    auto executor = co_await asio::this_coro::executor;
    Server server = Server::bind(executor, options.socket_path, options.greeter_uid);
    report_ready(notifier);
    StopSignals& signals = runtime.stop_signals();
    kelpdm::log::info(kTarget, "kelpdmd ready (test mode)");

    // Built apart from its co_await: g++ 12 destroys by-value arguments there twice.
    auto race = accept_loop(server, services) || next_signal(signals.sigterm) ||
                next_signal(signals.sigint);
    auto stopped_by = co_await std::move(race);
    kelpdm::log::info(kTarget, stopped_by.index() == 1 ? "Received SIGTERM, shutting down"
                                                       : "Received SIGINT, shutting down");
    finish_shutdown(notifier);
}

}  // namespace kelpdmd
