/*
 * Carries a login through the daemon client in three requests, in order: create a session for
 * form.username, send the password, then start the session command. Each request is sent only when
 * the previous one succeeded, through the && and the nested if in handle_login. Any failure writes
 * a message into the form and ends the attempt. form.busy is true for the whole attempt and is
 * cleared before either return. Success returns a Fade that starts now.
 */
#include "login.hpp"

#include <utility>
#include <variant>

#include "avatar.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/logform.hpp"

namespace kelpdm::greeter {

namespace {

constexpr std::string_view kTarget = "kelpdm_greeter";

// Merges the lambdas into one visitor for std::visit. The deduction guide below lets
// Overloaded{...} be written without template arguments.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The words are copied into owned strings because unicode_words returns views into `text`.
std::vector<std::string> split_command(std::string_view text) {
    const std::vector<std::string_view> words = unicode_words(text);
    return {words.begin(), words.end()};
}

namespace {

// False when the daemon refused to begin; the form then shows its text.
bool create_session(Client& client, LoginForm& form) {
    log::info(kTarget, "Creating auth session", {{"username", form.username}});
    const Response answer = client.request(request::CreateSession{form.username});
    if (const auto* e = std::get_if<response::Error>(&answer)) {
        log::warn(kTarget, "Session creation failed", {{"message", e->message}});
        form.set_error(e->message);
        return false;
    }
    // The prompt is always "Password:" and is not shown; any other answer goes on as well.
    if (const auto* p = std::get_if<response::AuthPrompt>(&answer)) {
        log::debug(kTarget, "Got auth prompt", {{"prompt", p->prompt}});
    }
    return true;
}

// True when the password was accepted; otherwise the form says why.
bool authenticate(Client& client, LoginForm& form) {
    log::debug(kTarget, "Sending password");
    // The request gets a clone, so form.password stays as it is. Only the AuthError branch below
    // clears it.
    const Response answer = client.request(request::Authenticate{form.password.clone()});
    return std::visit(Overloaded{
                          [](const response::Success&) { return true; },
                          [&](const response::AuthPrompt& p) {
                              form.set_info(p.prompt);
                              return false;
                          },
                          [&](const response::AuthInfo& i) {
                              form.set_info(i.message);
                              return false;
                          },
                          [&](const response::AuthError& e) {
                              log::warn(kTarget, "Authentication failed", {{"message", e.message}});
                              form.set_error(e.message);
                              form.clear_password();
                              return false;
                          },
                          [&](const response::Error& e) {
                              form.set_error(e.message);
                              return false;
                          },
                          [&](const auto&) {
                              form.set_error("Unexpected response");
                              return false;
                          },
                      },
                      answer);
}

bool start_session(Client& client, LoginForm& form, std::string_view command,
                   std::string_view session_type) {
    // The third member is left value-initialised.
    request::StartSession start{split_command(command), std::string(session_type), {}};
    log::info(kTarget, "Starting session",
              {{"session_cmd", logform::list(start.cmd)}, {"session_type", start.session_type}});
    const Response answer = client.request(start);
    // Only Success lets the fade begin. An Error shows its message, and anything else shows a
    // generic one.
    if (std::holds_alternative<response::Success>(answer)) {
        log::info(kTarget, "Session started, beginning fade transition");
        return true;
    }
    if (const auto* e = std::get_if<response::Error>(&answer)) {
        log::error(kTarget, "Failed to start session", {{"message", e->message}});
        form.set_error(e->message);
    } else {
        form.set_error("Unexpected response");
    }
    return false;
}

}  // namespace

std::optional<Fade> handle_login(Client& client, LoginForm& form, std::string_view command,
                                 std::string_view session_type, std::uint64_t fade_duration_ms) {
    form.busy = true;
    form.clear_messages();

    // && stops at the first false, so no password is sent when the session could not be created.
    if (create_session(client, form) && authenticate(client, form)) {
        log::info(kTarget, "Authentication successful");
        form.set_info("Starting session...");
        if (start_session(client, form, command, session_type)) {
            form.busy = false;
            // fade_duration turns the millisecond count into the Fade's length.
            return Fade{FadeClock::now(), fade_duration(fade_duration_ms)};
        }
    }
    form.busy = false;
    return std::nullopt;
}

}  // namespace kelpdm::greeter
