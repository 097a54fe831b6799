/*
 * Checks a user's password through PAM and keeps the login state of one AuthSession.
 * create_session moves the session to AwaitingPassword. authenticate then runs the verifier on the
 * blocking pool and, on success, holds the username and password until take_authenticated hands
 * them out once; a failure or cancel returns the session to Idle. The default verifier,
 * pam_verify_only, starts a PAM transaction whose conversation callback answers echo-off prompts
 * with the password and most other message kinds with the username. It then runs the
 * authentication and account checks and throws a kelpdm::Error naming the PAM code on failure.
 */
#include "auth.hpp"

#include <kelpdm/log.hpp>
#include <kelpdm/logform.hpp>
#include <kelpdm/utf8.hpp>

#include <security/pam_appl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kelpdmd {

using kelpdm::Error;
using kelpdm::ErrorKind;
using kelpdm::Secret;
namespace log = kelpdm::log;
namespace logform = kelpdm::logform;
using kelpdm::utf8_lossy;
using kelpdm::wipe;

namespace {

// Names indexed by the numeric PAM return code, used to build error messages.
constexpr std::array<std::string_view, 32> kPamCodeNames = {
    "Success",
    "Open_Err",
    "Symbol_Err",
    "Service_Err",
    "System_Err",
    "Buf_Err",
    "Perm_Denied",
    "Auth_Err",
    "Cred_Insufficient",
    "Authinfo_Unavail",
    "User_Unknown",
    "MaxTries",
    "New_Authtok_Reqd",
    "Acct_Expired",
    "Session_Err",
    "Cred_Unavail",
    "Cred_Expired",
    "Cred_Err",
    "No_Module_Data",
    "Conv_Err",
    "AuthTok_Err",
    "AuthTok_Recovery_Err",
    "AuthTok_Lock_Busy",
    "AuthTok_Disable_Aging",
    "Try_Again",
    "Ignore",
    "Abort",
    "AuthTok_Expired",
    "Module_Unknown",
    "Bad_Item",
    "Conv_Again",
    "Incomplete",
};

// A copy of `text` in the C allocator's memory, which PAM releases; null when the text cannot
// be an answer (it holds a NUL byte) or memory runs out.
char* c_copy(std::string_view text) {
    // Refused because PAM reads the reply as a NUL-terminated string, which would cut the answer
    // at the first NUL.
    if (text.find('\0') != std::string_view::npos) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Wipes each reply before freeing it, since a reply may hold the password. Null entries, such as
// those left for info messages, are skipped.
void release_responses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (char* r = responses[i].resp) {
            wipe(r, std::strlen(r));
            std::free(r);
        }
    }
    std::free(responses);
}

// Ends a started transaction on every way out of the check.
class PamTransaction {
  public:
    explicit PamTransaction(pam_handle_t* handle) : handle_(handle) {}
    PamTransaction(const PamTransaction&) = delete;
    PamTransaction& operator=(const PamTransaction&) = delete;
    // Deletes credentials and ends the transaction with that call's status, both on normal return
    // and on every throw after the handle exists.
    ~PamTransaction() {
        int status = pam_setcred(handle_, PAM_DELETE_CRED);
        pam_end(handle_, status);
    }
    pam_handle_t* get() const noexcept { return handle_; }

  private:
    pam_handle_t* handle_;
};

// For example, the prefix "PAM authentication failed: " with code 7 gives "PAM authentication
// failed: Auth_Err".
Error pam_failure(std::string_view what, int code) {
    return Error(std::string(what) + std::string(pam_code_name(code)));
}

std::string outcome_form(const JobResult<void>& result) {
    if (result.is_panic()) return "Panicked(" + logform::quoted(result.panic().description) + ")";
    if (result.is_error())
        return "Finished(Err(" + logform::quoted(result.error().message()) + "))";
    return "Finished(Ok)";
}

}  // namespace

// Writes all of text, retrying on EINTR and resuming after partial writes. Any other error, or a
// zero-length write, drops the rest.
void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string_view> AuthState::username() const {
    if (auto* s = std::get_if<AwaitingPassword>(&value)) return s->username;
    if (auto* s = std::get_if<Authenticated>(&value)) return s->username;
    return std::nullopt;
}

std::string_view pam_code_name(int code) {
    // Any code outside the table, negative ones included, is reported as "System_Err".
    if (code < 0 || code >= static_cast<int>(kPamCodeNames.size())) return "System_Err";
    return kPamCodeNames[static_cast<std::size_t>(code)];
}

extern "C" int kelpdm_pam_conversation(int count, const pam_message** messages,
                                       pam_response** responses, void* appdata) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !responses || !appdata) {
        return PAM_CONV_ERR;
    }
    const auto& data = *static_cast<const PamConversationData*>(appdata);
    // calloc leaves every resp null, so skipped info messages get no reply and release_responses
    // can free a partly filled array.
    auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message& message = *messages[i];
        std::string_view answer;
        switch (message.msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                answer = data.password.view();
                break;
            case PAM_TEXT_INFO:
                continue;
            case PAM_ERROR_MSG:
                // Standard error goes to the journal too: the module's text stays one line.
                write_stderr("[PAM ERROR] " +
                             kelpdm::logform::controls_escaped(
                                 kelpdm::utf8_lossy(message.msg ? message.msg : "")) +
                             "\n");
                // A module error fails the whole conversation, after freeing the replies built so
                // far.
                release_responses(replies, count);
                return PAM_CONV_ERR;
            // Any other message kind, a prompt with echo on among them, is answered with the
            // username.
            default:
                answer = data.username;
                break;
        }
        replies[i].resp = c_copy(answer);
        if (!replies[i].resp) {
            release_responses(replies, count);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    // The caller receives the replies only here; every error path has already freed them.
    return PAM_SUCCESS;
}

void pam_verify_only(std::string_view username, const Secret& password, const PamOptions& options) {
    log::debug(kAuthTarget, "Verifying PAM credentials",
               {{"username", username}, {"password_len", password.size()}});
    // Held by pointer: the conversation keeps its address for the whole transaction.
    auto data = std::make_unique<PamConversationData>();
    const pam_conv conversation{&kelpdm_pam_conversation, data.get()};
    pam_handle_t* handle = nullptr;
    // options.start, when set, takes the place of pam_start. The default passes no user name.
    int started = options.start
                      ? options.start(options.service.c_str(), &conversation, &handle)
                      : pam_start(options.service.c_str(), nullptr, &conversation, &handle);
    if (started != PAM_SUCCESS) throw pam_failure("Failed to create PAM client: ", started);
    if (!handle) throw std::logic_error("pam_start reported success without a handle");
    // Declared after data, so on every exit it is destroyed first, and pam_end runs while the
    // conversation data still exists.
    PamTransaction transaction(handle);
    data->username = std::string(username);
    data->password = password.clone();

    log::debug(kAuthTarget, "PAM client created, calling authenticate");
    int rc = pam_authenticate(transaction.get(), 0);
    if (rc != PAM_SUCCESS) throw pam_failure("PAM authentication failed: ", rc);
    // Runs only after a good password. Any code other than success here fails the check with that
    // code's name.
    rc = pam_acct_mgmt(transaction.get(), 0);
    if (rc != PAM_SUCCESS) {
        pam_setcred(transaction.get(), PAM_DELETE_CRED);
        throw pam_failure("PAM authentication failed: ", rc);
    }
    log::debug(kAuthTarget, "PAM credential verification complete");
}

// The options are moved into the closure, so each call starts its own transaction with the same
// service and start hook.
AuthSession::Verifier AuthSession::pam_verifier(PamOptions options) {
    return [options = std::move(options)](const std::string& username, const Secret& password) {
        pam_verify_only(username, password, options);
    };
}

AuthSession::AuthSession(BlockingPool& pool, Verifier verifier)
    : pool_(pool), verifier_(std::move(verifier)) {}

AuthResponse AuthSession::create_session(std::string_view username) {
    log::info(kAuthTarget, "Creating auth session", {{"username", username}});
    // Replaces any earlier state, including an Authenticated one that has not yet been taken.
    state_ = AuthState::AwaitingPassword{std::string(username)};
    return AuthResponse::Prompt{"Password:", false};
}

asio::awaitable<AuthResponse> AuthSession::authenticate(Secret password) {
    const auto* awaiting = std::get_if<AuthState::AwaitingPassword>(&state_.value);
    // Without a pending username, this fails and leaves state_ as it was.
    if (!awaiting) co_return AuthResponse::Failure{"No authentication in progress"};
    // Copied out before suspending, since state_ can be replaced while the job runs.
    std::string username = awaiting->username;

    log::debug(kAuthTarget, "Spawning PAM authentication task");
    // The job owns its copies: it may outlive this coroutine when the conversation is dropped.
    // Named, not a temporary: g++ 12 mishandles temporaries with destructors in co_await.
    auto job = [verifier = verifier_, username, password = password.clone()] {
        verifier(username, password);
    };
    auto check = pool_.run(std::move(job));
    JobResult<void> result = co_await std::move(check);
    log::debug(kAuthTarget, "PAM task completed", {{"result", outcome_form(result)}});

    if (result.is_ok()) {
        log::info(kAuthTarget, "Authentication succeeded", {{"username", username}});
        // Keeps the caller's password, not the job's clone, for take_authenticated.
        state_ = AuthState::Authenticated{std::move(username), std::move(password)};
        co_return AuthResponse::Success{};
    }
    // Both an error and a panic reset the session to Idle, so a retry needs create_session again.
    state_ = AuthState::Idle{};
    if (result.is_error()) {
        const std::string& message = result.error().message();
        log::warn(kAuthTarget, "Authentication failed",
                  {{"username", username}, {"error", message}});
        // The client sees the verifier's message, for example "Authentication failed: PAM
        // authentication failed: Auth_Err".
        co_return AuthResponse::Failure{"Authentication failed: " + message};
    }
    log::error(kAuthTarget, "PAM task panicked", {{"error", result.panic().description}});
    co_return AuthResponse::Failure{"Internal authentication error"};
}

// Works from any state: it logs the username if one is held, then always returns to Idle.
void AuthSession::cancel() {
    if (auto username = state_.username()) {
        log::info(kAuthTarget, "Session cancelled", {{"username", *username}});
    }
    state_ = AuthState::Idle{};
}

// Hands the credentials out once. They are moved out and the state reset, so a second call returns
// nullopt.
std::optional<std::pair<std::string, Secret>> AuthSession::take_authenticated() {
    auto* authenticated = std::get_if<AuthState::Authenticated>(&state_.value);
    if (!authenticated) return std::nullopt;
    auto taken =
        std::make_pair(std::move(authenticated->username), std::move(authenticated->password));
    state_ = AuthState::Idle{};
    return taken;
}

}  // namespace kelpdmd
