// One greeter connection's authentication state, and the PAM password check behind it.
#pragma once

#include "blocking.hpp"

#include <kelpdm/secret.hpp>

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// From <security/pam_appl.h>; declared here so that users of this header need no PAM headers.
struct pam_handle;
struct pam_conv;
struct pam_message;
struct pam_response;

namespace kelpdmd {

inline constexpr std::string_view kAuthTarget = "kelpdmd::auth";
inline constexpr const char* kPamService = "kelpdm";

class AuthState {
  public:
    struct Idle {};
    struct AwaitingPassword {
        std::string username;
    };
    struct Authenticated {
        std::string username;
        kelpdm::Secret password;
    };
    using Value = std::variant<Idle, AwaitingPassword, Authenticated>;

    AuthState() = default;
    AuthState(Idle s) : value(s) {}
    AuthState(AwaitingPassword s) : value(std::move(s)) {}
    AuthState(Authenticated s) : value(std::move(s)) {}

    template <class S>
    bool is() const noexcept {
        return std::holds_alternative<S>(value);
    }
    // The user name of a state that has one.
    std::optional<std::string_view> username() const;

    Value value;
};

class AuthResponse {
  public:
    struct Prompt {
        std::string prompt;
        bool echo = false;
        bool operator==(const Prompt&) const = default;
    };
    struct Success {
        bool operator==(const Success&) const = default;
    };
    struct Failure {
        std::string message;
        bool operator==(const Failure&) const = default;
    };
    using Value = std::variant<Prompt, Success, Failure>;

    AuthResponse(Prompt r) : value(std::move(r)) {}
    AuthResponse(Success r) : value(r) {}
    AuthResponse(Failure r) : value(std::move(r)) {}
    bool operator==(const AuthResponse&) const = default;

    Value value;
};

// The name of a PAM result code ("Auth_Err"); codes outside 0..31 read "System_Err".
std::string_view pam_code_name(int code);

// Writes `text` whole to standard error with plain write calls (no stream, no lock), so that a
// forked child may report through it.
void write_stderr(std::string_view text);

// The data of one PAM transaction's conversation: its own copies of the user name and the
// password, wiped when the transaction ends.
struct PamConversationData {
    std::string username;
    kelpdm::Secret password;
};

// The conversation function (pam_conv::conv) over PamConversationData in `appdata`: hidden
// prompts get the password, every other prompt the user name, informational texts are ignored,
// an error text goes to standard error after "[PAM ERROR] " and fails the conversation.
extern "C" int kelpdm_pam_conversation(int count, const pam_message** messages,
                                       pam_response** responses, void* appdata);

// Starts a PAM transaction (pam_start's contract). Replaceable so that tests can make the start
// fail or hand out no handle.
using PamStarter =
    std::function<int(const char* service, const pam_conv* conversation, pam_handle** handle)>;

struct PamOptions {
    std::string service = kPamService;
    PamStarter start;  // empty: pam_start
};

// Checks `password` for `username` (pam_authenticate, then pam_acct_mgmt) without opening a
// session. Blocks its thread as long as the PAM modules take; throws kelpdm::Error with one
// message ("PAM authentication failed: Auth_Err", "Failed to create PAM client: ...").
void pam_verify_only(std::string_view username, const kelpdm::Secret& password,
                     const PamOptions& options = {});

class AuthSession {
  public:
    // The check run on the pool; tests replace it (another service, an injected fault).
    using Verifier =
        std::function<void(const std::string& username, const kelpdm::Secret& password)>;

    // The default check: pam_verify_only with `options`.
    static Verifier pam_verifier(PamOptions options = {});

    explicit AuthSession(BlockingPool& pool, Verifier verifier = pam_verifier());

    AuthResponse create_session(std::string_view username);
    // Runs the check on the pool; the coroutine may be abandoned while it runs (the check then
    // ends on its own and its result is dropped).
    asio::awaitable<AuthResponse> authenticate(kelpdm::Secret password);
    void cancel();
    std::optional<std::pair<std::string, kelpdm::Secret>> take_authenticated();

    const AuthState& state() const noexcept { return state_; }

  private:
    BlockingPool& pool_;
    Verifier verifier_;
    AuthState state_;
};

}  // namespace kelpdmd
