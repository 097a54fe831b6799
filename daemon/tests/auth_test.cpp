/*
 * Tests the daemon's PAM authentication in three layers. First, the name table for PAM result
 * codes. Second, the conversation callback, called directly with hand-built messages. Third,
 * pam_verify_only, run against test PAM services whose modules write call traces to files.
 * AuthSession is then driven through its Idle, AwaitingPassword and Authenticated states with a
 * fake or a real PAM verifier. Each authenticate coroutine runs to completion on its own
 * io_context, and checks execute on a BlockingPool. A LogCapture subclass strips log lines to
 * their messages, so tests can assert event order and that passwords never reach the log.
 */
#include "auth.hpp"
#include "kelpdm_test/log_capture.hpp"

#include <kelpdm/log.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelpdmd {

using kelpdm::Error;
using kelpdm::Secret;
namespace log = kelpdm::log;
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// Wraps text in the Secret type that the verifiers, the conversation data and authenticate all
// take.
Secret secret(std::string_view text) {
    return Secret(text);
}

// Collects the log lines of one test.
class LogCapture : public kelpdm::test::LogCapture {
  public:
    // Captures from debug level up, so debug events such as the PAM task result are included.
    LogCapture() : kelpdm::test::LogCapture("debug") {}
    // The messages only ("Creating auth session"), in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            // Only lines of the kelpdmd::auth target are kept; all others are skipped.
            auto start = line.find("kelpdmd::auth: ");
            if (start == std::string::npos) continue;
            start += std::strlen("kelpdmd::auth: ");
            std::string rest = line.substr(start);
            // Drops trailing newlines. If nothing else remains, find_last_not_of gives npos, npos
            // + 1 wraps to 0, and the whole string is erased.
            rest.erase(rest.find_last_not_of('\n') + 1);
            // Fields begin at the first " name=".
            auto field = rest.find('=');
            // Cuts at the last space before the first '=', so "Creating auth session username=u"
            // becomes "Creating auth session"; messages without fields stay whole.
            if (field != std::string::npos) rest.erase(rest.rfind(' ', field));
            out.push_back(rest);
        }
        return out;
    }
};

AuthResponse failure(std::string message) {
    return AuthResponse::Failure{std::move(message)};
}
// Expected responses built once, so tests compare through AuthResponse's equality.
const AuthResponse kSuccess = AuthResponse::Success{};

// Runs `authenticate` to its end on a fresh io_context.
AuthResponse authenticate(AuthSession& session, std::string_view password) {
    // A fresh io_context per call makes run() return as soon as this one coroutine has finished.
    asio::io_context io;
    std::optional<AuthResponse> response;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            response.emplace(co_await session.authenticate(secret(password)));
        },
        [](std::exception_ptr e) {
            // Rethrows any exception from the coroutine, so it fails the test instead of being
            // dropped by co_spawn.
            if (e) std::rethrow_exception(e);
        });
    io.run();
    // run only returns normally after the coroutine has stored its response, so the optional is
    // set here.
    return *response;
}

// --- names of result codes ---

TEST(PamCodeName, EveryKnownCode) {
    // Listed in the order of PAM's numeric codes 0 to 31, so each entry's index is the code it
    // names.
    const std::vector<std::string_view> names = {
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
    for (int code = 0; code < 32; ++code) {
        EXPECT_EQ(pam_code_name(code), names[static_cast<std::size_t>(code)]) << code;
    }
}

// Spot checks against the header's constants catch a table shifted against the library's
// numbering.
TEST(PamCodeName, MatchesTheLibrarysNumbers) {
    EXPECT_EQ(pam_code_name(PAM_AUTH_ERR), "Auth_Err");
    EXPECT_EQ(pam_code_name(PAM_NEW_AUTHTOK_REQD), "New_Authtok_Reqd");
    EXPECT_EQ(pam_code_name(PAM_CONV_ERR), "Conv_Err");
    EXPECT_EQ(pam_code_name(PAM_INCOMPLETE), "Incomplete");
}

TEST(PamCodeName, OutsideTheTableIsSystemErr) {
    // Negative codes and codes from 32 upward all fall back to System_Err instead of indexing past
    // the table.
    for (int code : {-1, -1000, 32, 33, 40, 1 << 30}) {
        EXPECT_EQ(pam_code_name(code), "System_Err") << code;
    }
}

// --- the conversation, called directly ---

struct ConversationResult {
    // The conversation's return code.
    int rc;
    std::vector<std::optional<std::string>> answers;  // nullopt: no answer
};

// Builds the pam_message structs and the pointer array that PAM would pass, then calls the
// conversation as PAM does. Each answer and the array itself are released with std::free, as PAM's
// convention requires of a conversation's malloc'd responses.
ConversationResult converse(const PamConversationData& data,
                            const std::vector<std::pair<int, std::string>>& messages) {
    std::vector<pam_message> storage;
    // Each message points into the caller's string, which outlives the call.
    for (const auto& [style, text] : messages) storage.push_back({style, text.c_str()});
    std::vector<const pam_message*> pointers;
    for (auto& m : storage) pointers.push_back(&m);
    pam_response* responses = nullptr;
    int rc = kelpdm_pam_conversation(static_cast<int>(pointers.size()), pointers.data(), &responses,
                                     const_cast<PamConversationData*>(&data));
    ConversationResult out{rc, {}};
    // On failure no array is returned, so answers stays empty; the failure tests rely on this.
    if (responses) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Every answer must carry resp_retcode 0.
            EXPECT_EQ(responses[i].resp_retcode, 0);
            if (responses[i].resp) {
                out.answers.emplace_back(responses[i].resp);
                std::free(responses[i].resp);
            } else {
                out.answers.emplace_back(std::nullopt);
            }
        }
        std::free(responses);
    }
    return out;
}

PamConversationData alice() {
    return {"alice", secret("s3cret")};
}

TEST(PamConversation, AnswersEachStyle) {
    struct Case {
        int style;
        std::optional<std::string> answer;
    };
    // A hidden prompt gets the password and info text gets no answer. Visible, radio, binary and
    // unknown styles such as 99 all get the user name.
    const std::vector<Case> cases = {
        {PAM_PROMPT_ECHO_OFF, "s3cret"}, {PAM_PROMPT_ECHO_ON, "alice"},
        {PAM_TEXT_INFO, std::nullopt},   {PAM_RADIO_TYPE, "alice"},
        {PAM_BINARY_PROMPT, "alice"},    {99, "alice"},
    };
    auto data = alice();
    for (const auto& c : cases) {
        auto result = converse(data, {{c.style, "question"}});
        EXPECT_EQ(result.rc, PAM_SUCCESS) << c.style;
        EXPECT_THAT(result.answers, ElementsAre(c.answer)) << c.style;
    }
}

TEST(PamConversation, SeveralMessagesInOneCall) {
    auto data = alice();
    auto result = converse(data, {{PAM_TEXT_INFO, "Welcome"},
                                  {PAM_PROMPT_ECHO_ON, "login:"},
                                  {PAM_PROMPT_ECHO_OFF, "Password:"},
                                  {PAM_PROMPT_ECHO_OFF, "Code:"}});
    EXPECT_EQ(result.rc, PAM_SUCCESS);
    // Answers follow the message order: none for the info text, then the name, then the password
    // for both hidden prompts.
    EXPECT_THAT(result.answers, ElementsAre(std::nullopt, "alice", "s3cret", "s3cret"));
}

TEST(PamConversation, EmptyPasswordIsAnEmptyAnswer) {
    // A default Secret is empty; the answer is an allocated empty string rather than a null
    // pointer.
    PamConversationData data{"alice", Secret()};
    auto result = converse(data, {{PAM_PROMPT_ECHO_OFF, "Password:"}});
    EXPECT_EQ(result.rc, PAM_SUCCESS);
    EXPECT_THAT(result.answers, ElementsAre(std::string()));
}

TEST(PamConversation, InfoTextIsNotWritten) {
    auto data = alice();
    // Captures stderr to show that info text is neither printed nor answered.
    testing::internal::CaptureStderr();
    auto result = converse(data, {{PAM_TEXT_INFO, "Last login: yesterday"}});
    EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
    EXPECT_EQ(result.rc, PAM_SUCCESS);
}

TEST(PamConversation, ErrorTextGoesToStderrAndFails) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"Account locked", "[PAM ERROR] Account locked\n"},
        {"", "[PAM ERROR] \n"},
        {"bad-\xff-byte", "[PAM ERROR] bad-\xEF\xBF\xBD-byte\n"},
        {"cut \xE2\x82", "[PAM ERROR] cut \xEF\xBF\xBD\n"},
        {"\xC0\xAF", "[PAM ERROR] \xEF\xBF\xBD\xEF\xBF\xBD\n"},
        {"\xED\xA0\x80", "[PAM ERROR] \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
        {"caf\xC3\xA9 \xF0\x9F\x94\x91", "[PAM ERROR] caf\xC3\xA9 \xF0\x9F\x94\x91\n"},
        // A module's text never writes a line of its own into the journal.
        {"locked\nkelpdmd: forged\r\x1b[2K", "[PAM ERROR] locked\\nkelpdmd: forged\\r\\u{1b}[2K\n"},
    };
    auto data = alice();
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // The error message follows a password prompt in the same call; the whole call fails with
        // PAM_CONV_ERR and the answer already computed for the prompt is not handed over.
        auto result = converse(data, {{PAM_PROMPT_ECHO_OFF, "Password:"}, {PAM_ERROR_MSG, c.text}});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
        EXPECT_EQ(result.rc, PAM_CONV_ERR);
        EXPECT_THAT(result.answers, IsEmpty()) << "no answers are handed over on failure";
    }
}

TEST(PamConversation, NulByteCannotBeAnAnswer) {
    // The length-taking string_view keeps the embedded NUL, which a C-string answer cannot carry,
    // so a hidden prompt is refused.
    PamConversationData bad_password{"alice", secret(std::string_view("s3\0cret", 7))};
    EXPECT_EQ(converse(bad_password, {{PAM_PROMPT_ECHO_OFF, "Password:"}}).rc, PAM_CONV_ERR);
    // The user name is only needed when it is asked for.
    EXPECT_EQ(converse(bad_password, {{PAM_PROMPT_ECHO_ON, "login:"}}).rc, PAM_SUCCESS);

    // Same for the name: a visible prompt fails, while a hidden prompt never touches the name and
    // succeeds.
    PamConversationData bad_name{std::string("ali\0ce", 6), secret("s3cret")};
    EXPECT_EQ(converse(bad_name, {{PAM_PROMPT_ECHO_ON, "login:"}}).rc, PAM_CONV_ERR);
    EXPECT_EQ(converse(bad_name, {{PAM_PROMPT_ECHO_OFF, "Password:"}}).rc, PAM_SUCCESS);
}

TEST(PamConversation, NoMessagesIsAFailure) {
    auto data = alice();
    pam_response* responses = nullptr;
    // A call with no messages fails and leaves the output pointer null.
    EXPECT_EQ(kelpdm_pam_conversation(0, nullptr, &responses, &data), PAM_CONV_ERR);
    EXPECT_EQ(responses, nullptr);
}

// --- pam_verify_only through pam_wrapper and the test module ---

// The check's outcome: empty on success, else the error's message.
std::string verify(const std::string& service, std::string_view user, std::string_view password) {
    // Only the service is chosen; every other option keeps its default value.
    PamOptions options;
    options.service = service;
    try {
        pam_verify_only(user, secret(password), options);
        return "";
    } catch (const Error& e) {
        // Every check failure is a single Error with nothing chained under it.
        EXPECT_EQ(e.chain().size(), 1u) << "the check's error has no cause";
        return e.message();
    }
}

TEST(PamVerifyOnly, Outcomes) {
    struct Case {
        std::string service;
        std::string user;
        std::string password;
        std::string error;  // empty: success
    };
    // Service names select test modules whose outcomes the table pins. The basic service knows one
    // user and password. Others add a second hidden prompt, a radio or info message, accept only
    // an empty password, or return a fixed code. A NUL in the password or the name stops the
    // conversation, so the check reports Conv_Err.
    const std::vector<Case> cases = {
        {"kelpdm-test", "alice", "s3cret", ""},
        {"kelpdm-test", "alice", "wrong", "PAM authentication failed: Auth_Err"},
        {"kelpdm-test", "alice", "", "PAM authentication failed: Auth_Err"},
        {"kelpdm-test", "bob", "s3cret", "PAM authentication failed: User_Unknown"},
        {"kelpdm-test", "", "s3cret", "PAM authentication failed: User_Unknown"},
        // Both hidden questions (a password and a one-time code) get the password.
        {"kelpdm-test-two-hidden", "alice", "s3cret", ""},
        {"kelpdm-test-radio", "alice", "s3cret", ""},
        {"kelpdm-test-info", "alice", "s3cret", ""},
        {"kelpdm-test-empty", "alice", "", ""},
        {"kelpdm-test-empty", "alice", "x", "PAM authentication failed: Auth_Err"},
        {"kelpdm-test-authinfo-unavail", "alice", "s3cret",
         "PAM authentication failed: Authinfo_Unavail"},
        {"kelpdm-test-new-authtok", "alice", "s3cret",
         "PAM authentication failed: New_Authtok_Reqd"},
        // A NUL byte cannot pass the conversation.
        {"kelpdm-test", "alice", std::string("s3cret\0", 7), "PAM authentication failed: Conv_Err"},
        {"kelpdm-test", std::string("alice\0", 6), "s3cret", "PAM authentication failed: Conv_Err"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify(c.service, c.user, c.password), c.error)
            << c.service << " user=" << c.user << " password=" << c.password;
    }
}

TEST(PamVerifyOnly, ErrorTextEndsTheCheckAndGoesToStderrOnly) {
    LogCapture logs;
    testing::internal::CaptureStderr();
    std::string error = verify("kelpdm-test-error", "alice", "s3cret");
    // The module's error text appears only on stderr and ends the check with Conv_Err; no captured
    // log line repeats it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[PAM ERROR] Account locked\n");
    EXPECT_EQ(error, "PAM authentication failed: Conv_Err");
    for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr("Account locked")));
}

TEST(PamVerifyOnly, ErrorTextThatIsNotUtf8) {
    testing::internal::CaptureStderr();
    verify("kelpdm-test-error-utf8", "alice", "s3cret");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[PAM ERROR] bad-\xEF\xBF\xBD-byte\n");
}

TEST(PamVerifyOnly, InfoTextIsNeitherWrittenNorLogged) {
    LogCapture logs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(verify("kelpdm-test-info", "alice", "s3cret"), "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
    for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr("Welcome")));
}

std::vector<std::string> read_trace(const std::string& name) {
    // Trace files sit in the directory named by KELPDM_TEST_PAM_TRACES, one line per PAM call with
    // its result; a missing file yields no lines.
    std::ifstream in(std::string(KELPDM_TEST_PAM_TRACES) + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void clear_trace(const std::string& name) {
    // Removing the old trace first makes each test read only its own calls; a missing file is
    // ignored.
    std::remove((std::string(KELPDM_TEST_PAM_TRACES) + "/" + name).c_str());
}

// Expected trace line for the credential-deletion call, built from the header's constant.
const std::string kDeleteCred = "setcred " + std::to_string(PAM_DELETE_CRED);

// The transaction is ended the same way on every path: credentials deleted, then pam_end with
// the result of that call.
TEST(PamVerifyOnly, TransactionEndsAfterSuccess) {
    clear_trace("ok");
    EXPECT_EQ(verify("kelpdm-test-trace-ok", "alice", "s3cret"), "");
    // After success, the trace shows authenticate, the account check, credential deletion, and
    // pam_end with status 0.
    EXPECT_THAT(read_trace("ok"),
                ElementsAre("authenticate 0", "acct_mgmt 0", kDeleteCred, "end 0"));
}

TEST(PamVerifyOnly, TransactionEndsAfterAFailedAuthenticate) {
    clear_trace("fail");
    EXPECT_EQ(verify("kelpdm-test-trace-fail", "alice", "nope"),
              "PAM authentication failed: Auth_Err");
    // The final status is whatever the library made of the credential call after a failure.
    EXPECT_THAT(read_trace("fail"), ElementsAre("authenticate 0", kDeleteCred, StartsWith("end ")));
}

TEST(PamVerifyOnly, FailedAccountCheckDeletesCredentials) {
    clear_trace("new-authtok");
    EXPECT_EQ(verify("kelpdm-test-new-authtok", "alice", "s3cret"),
              "PAM authentication failed: New_Authtok_Reqd");
    // A failed account check shows two credential deletions before pam_end with status 0.
    EXPECT_THAT(read_trace("new-authtok"),
                ElementsAre("authenticate 0", "acct_mgmt 0", kDeleteCred, kDeleteCred, "end 0"));
}

// A start that reports `code` and no handle, as a failing pam_start does.
PamOptions failing_start(int code) {
    PamOptions options;
    // Stands in for pam_start, returning the given code and a null handle, to reach the
    // start-failure path without the library.
    options.start = [code](const char*, const pam_conv*, pam_handle** handle) {
        *handle = nullptr;
        return code;
    };
    return options;
}

TEST(PamVerifyOnly, FailedStartNamesItsCode) {
    struct Case {
        int code;
        std::string message;
    };
    // The library itself never hands out codes outside its table, but such a code is still
    // named.
    const std::vector<Case> cases = {{PAM_BUF_ERR, "Failed to create PAM client: Buf_Err"},
                                     {PAM_ABORT, "Failed to create PAM client: Abort"},
                                     {40, "Failed to create PAM client: System_Err"},
                                     {-3, "Failed to create PAM client: System_Err"}};
    // Each start code becomes one Error naming the code; codes outside the table read as
    // System_Err.
    for (const auto& c : cases) {
        try {
            pam_verify_only("alice", secret("s3cret"), failing_start(c.code));
            ADD_FAILURE() << "the check succeeded with start code " << c.code;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.chain().size(), 1u);
        }
    }
}

TEST(PamVerifyOnly, StartWithoutHandleIsNotANormalFailure) {
    try {
        // A start that reports success but leaves the handle null must raise a std::exception that
        // is not an Error; catching Error first makes that outcome fail the test.
        pam_verify_only("alice", secret("s3cret"), failing_start(PAM_SUCCESS));
        FAIL() << "the check succeeded";
    } catch (const Error&) {
        FAIL() << "a missing handle must not read as a PAM failure";
    } catch (const std::exception&) {
    }
}

TEST(PamVerifyOnly, StartGetsTheServiceAndNoUserName) {
    std::string seen;
    PamOptions options;
    options.service = "kelpdm-test";
    // The start hook receives only the service, conversation and handle, so the user name can
    // reach PAM only through the conversation; the wrapper records the service and forwards to the
    // real pam_start.
    options.start = [&](const char* service, const pam_conv* conv, pam_handle** handle) {
        seen = service;
        return pam_start(service, nullptr, conv, handle);
    };
    pam_verify_only("alice", secret("s3cret"), options);
    EXPECT_EQ(seen, "kelpdm-test");
}

TEST(PamVerifyOnly, DebugLogShowsPasswordLengthNeverThePassword) {
    LogCapture logs;
    verify("kelpdm-test", "alice", "s3cret");
    verify("kelpdm-test", "alice", "hunter2");
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr("s3cret")));
        EXPECT_THAT(line, Not(HasSubstr("hunter2")));
    }
    // The first line opens the first check and shows the user and password_len=6, the length of
    // the six-character password.
    EXPECT_THAT(lines[0], AllOf(HasSubstr("Verifying PAM credentials"), HasSubstr("username=alice"),
                                HasSubstr("password_len=6")));
    // The second check has a wrong password and logs no completion message, so the list ends after
    // its second entry.
    EXPECT_THAT(logs.messages(),
                ElementsAre("Verifying PAM credentials", "PAM client created, calling authenticate",
                            "PAM credential verification complete", "Verifying PAM credentials",
                            "PAM client created, calling authenticate"));
}

// --- AuthSession ---

// A check that accepts one password and records what it was asked.
struct FakeCheck {
    // Shared between copies of the verifier, so the test sees calls made inside the session's own
    // copy.
    std::string accepted = "s3cret";
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

    AuthSession::Verifier verifier() const {
        // A wrong password throws the same message as the PAM check's authentication failure.
        return [accepted = accepted, calls = calls](const std::string& user, const Secret& pw) {
            calls->push_back(user);
            if (pw.view() != accepted) throw Error("PAM authentication failed: Auth_Err");
        };
    }
};

class AuthSessionTest : public testing::Test {
  protected:
    // Declared before session, which is built from both the pool and the verifier, so they are
    // constructed first.
    BlockingPool pool;
    FakeCheck check;
    AuthSession session{pool, check.verifier()};
};

TEST_F(AuthSessionTest, StartsIdle) {
    EXPECT_TRUE(session.state().is<AuthState::Idle>());
    EXPECT_EQ(session.state().username(), std::nullopt);
}

TEST_F(AuthSessionTest, CreateSessionAlwaysPromptsForThePassword) {
    // Any name, empty included, gets the same hidden "Password:" prompt; no check runs until a
    // password arrives.
    EXPECT_EQ(session.create_session("alice"),
              AuthResponse(AuthResponse::Prompt{"Password:", false}));
    EXPECT_EQ(session.create_session(""), AuthResponse(AuthResponse::Prompt{"Password:", false}));
    EXPECT_TRUE(session.state().is<AuthState::AwaitingPassword>());
    EXPECT_TRUE(check.calls->empty()) << "no check before the password";
}

TEST_F(AuthSessionTest, SuccessfulCheckKeepsNameAndPassword) {
    session.create_session("alice");
    EXPECT_EQ(authenticate(session, "s3cret"), kSuccess);
    ASSERT_TRUE(session.state().is<AuthState::Authenticated>());
    EXPECT_EQ(session.state().username(), "alice");
    EXPECT_THAT(*check.calls, ElementsAre("alice"));
    // take_authenticated hands over the name and password once and returns the session to Idle.
    auto taken = session.take_authenticated();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first, "alice");
    EXPECT_EQ(taken->second.view(), "s3cret");
    EXPECT_TRUE(session.state().is<AuthState::Idle>());
    EXPECT_FALSE(session.take_authenticated()) << "taken only once";
}

TEST_F(AuthSessionTest, FailedCheckReturnsToIdle) {
    session.create_session("alice");
    EXPECT_EQ(authenticate(session, "wrong"),
              failure("Authentication failed: PAM authentication failed: Auth_Err"));
    EXPECT_TRUE(session.state().is<AuthState::Idle>());
    // After a failure the session is Idle, so a retry without a new create_session is refused and
    // the verifier is not called again.
    EXPECT_EQ(authenticate(session, "s3cret"), failure("No authentication in progress"));
    EXPECT_EQ(check.calls->size(), 1u);
}

TEST_F(AuthSessionTest, AuthenticateWithoutCreateSession) {
    LogCapture logs;
    EXPECT_EQ(authenticate(session, "s3cret"), failure("No authentication in progress"));
    EXPECT_TRUE(session.state().is<AuthState::Idle>());
    EXPECT_TRUE(check.calls->empty());
    // A refusal in Idle writes no log line.
    EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(AuthSessionTest, SecondAuthenticateKeepsTheAuthenticatedState) {
    session.create_session("alice");
    ASSERT_EQ(authenticate(session, "s3cret"), kSuccess);
    // A second password after success is refused without replacing the stored credentials.
    EXPECT_EQ(authenticate(session, "other"), failure("No authentication in progress"));
    ASSERT_TRUE(session.state().is<AuthState::Authenticated>());
    auto taken = session.take_authenticated();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->second.view(), "s3cret");
}

TEST_F(AuthSessionTest, CreateSessionDiscardsTheAuthenticatedState) {
    session.create_session("alice");
    ASSERT_EQ(authenticate(session, "s3cret"), kSuccess);
    // create_session from Authenticated drops the stored credentials and waits for a password for
    // the new name.
    session.create_session("bob");
    EXPECT_TRUE(session.state().is<AuthState::AwaitingPassword>());
    EXPECT_EQ(session.state().username(), "bob");
    EXPECT_FALSE(session.take_authenticated());
}

TEST_F(AuthSessionTest, TakeAuthenticatedLeavesOtherStatesAlone) {
    EXPECT_FALSE(session.take_authenticated());
    EXPECT_TRUE(session.state().is<AuthState::Idle>());
    session.create_session("alice");
    EXPECT_FALSE(session.take_authenticated());
    EXPECT_TRUE(session.state().is<AuthState::AwaitingPassword>());
    EXPECT_EQ(session.state().username(), "alice");
}

TEST_F(AuthSessionTest, CancelFromEveryState) {
    struct Case {
        std::string name;
        std::function<void(AuthSession&)> reach;
        bool logged;
    };
    // Cancel always ends in Idle. It logs one INFO line with the user name only when a session
    // existed.
    const std::vector<Case> cases = {
        {"idle", [](AuthSession&) {}, false},
        {"awaiting", [](AuthSession& s) { s.create_session("alice"); }, true},
        {"authenticated",
         [](AuthSession& s) {
             s.create_session("alice");
             ASSERT_EQ(authenticate(s, "s3cret"), kSuccess);
         },
         true},
    };
    for (const auto& c : cases) {
        AuthSession s(pool, check.verifier());
        c.reach(s);
        // Capture starts after the state is reached, so only cancel's own lines are counted.
        LogCapture logs;
        s.cancel();
        EXPECT_TRUE(s.state().is<AuthState::Idle>()) << c.name;
        if (c.logged) {
            ASSERT_EQ(logs.lines().size(), 1u) << c.name;
            EXPECT_THAT(logs.lines()[0],
                        AllOf(HasSubstr("INFO"), HasSubstr("kelpdmd::auth: Session cancelled"),
                              HasSubstr("username=alice")));
        } else {
            EXPECT_THAT(logs.lines(), IsEmpty()) << c.name;
        }
    }
}

TEST_F(AuthSessionTest, LogEventsOfASuccessfulLogin) {
    LogCapture logs;
    session.create_session("alice");
    authenticate(session, "s3cret");
    // The four events of one login, in order; the following lines check the level and fields of
    // chosen entries.
    EXPECT_THAT(logs.messages(),
                ElementsAre("Creating auth session", "Spawning PAM authentication task",
                            "PAM task completed", "Authentication succeeded"));
    auto lines = logs.lines();
    EXPECT_THAT(lines[0], AllOf(HasSubstr(" INFO "), HasSubstr("username=alice")));
    // The task result is logged at DEBUG in a Finished(Ok) form.
    EXPECT_THAT(lines[2], AllOf(HasSubstr("DEBUG"), HasSubstr("result=Finished(Ok)")));
    EXPECT_THAT(lines[3], AllOf(HasSubstr(" INFO "), HasSubstr("username=alice")));
}

TEST_F(AuthSessionTest, LogEventsOfAFailedLogin) {
    LogCapture logs;
    session.create_session("alice");
    authenticate(session, "wrong");
    EXPECT_THAT(logs.messages(),
                ElementsAre("Creating auth session", "Spawning PAM authentication task",
                            "PAM task completed", "Authentication failed"));
    auto lines = logs.lines();
    EXPECT_THAT(lines[2],
                HasSubstr("result=Finished(Err(\"PAM authentication failed: Auth_Err\"))"));
    EXPECT_THAT(lines[3], AllOf(HasSubstr(" WARN "), HasSubstr("username=alice"),
                                HasSubstr("error=PAM authentication failed: Auth_Err")));
}

TEST_F(AuthSessionTest, PanickedCheckIsAnInternalError) {
    LogCapture logs;
    // A verifier that throws something other than Error reaches the greeter as a generic internal
    // error. The exception text appears only in the ERROR log line for the panicked task.
    AuthSession s(pool, [](const std::string&, const Secret&) {
        throw std::runtime_error("injected fault");
    });
    s.create_session("alice");
    EXPECT_EQ(authenticate(s, "s3cret"), failure("Internal authentication error"));
    EXPECT_TRUE(s.state().is<AuthState::Idle>());
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(),
                AllOf(HasSubstr("ERROR"), HasSubstr("kelpdmd::auth: PAM task panicked"),
                      HasSubstr("error=blocking job panicked: injected fault")));
}

TEST_F(AuthSessionTest, HandleLessPamStartIsAnInternalError) {
    // Through the real verifier, a start without a handle becomes the same generic internal error,
    // consistent with the non-Error exception pam_verify_only raises for it.
    AuthSession s(pool, AuthSession::pam_verifier(failing_start(PAM_SUCCESS)));
    s.create_session("alice");
    EXPECT_EQ(authenticate(s, "s3cret"), failure("Internal authentication error"));
}

TEST_F(AuthSessionTest, AgainstPam) {
    // Each attempt needs its own create_session, because a failure returns the session to Idle.
    AuthSession s(pool, AuthSession::pam_verifier({"kelpdm-test", {}}));
    s.create_session("alice");
    EXPECT_EQ(authenticate(s, "wrong"),
              failure("Authentication failed: PAM authentication failed: Auth_Err"));
    s.create_session("alice");
    EXPECT_EQ(authenticate(s, "s3cret"), kSuccess);
    s.create_session("mallory");
    // An unknown user gets the module's User_Unknown, passed on behind the same "Authentication
    // failed: " prefix.
    EXPECT_EQ(authenticate(s, "s3cret"),
              failure("Authentication failed: PAM authentication failed: User_Unknown"));
}

TEST_F(AuthSessionTest, FailedStartReachesTheGreeterWithItsCode) {
    AuthSession s(pool, AuthSession::pam_verifier(failing_start(PAM_ABORT)));
    s.create_session("alice");
    // A start failure reaches the greeter with its code name behind the "Authentication failed: "
    // prefix.
    EXPECT_EQ(authenticate(s, "s3cret"),
              failure("Authentication failed: Failed to create PAM client: Abort"));
}

TEST_F(AuthSessionTest, NoLogLineHoldsThePasswordAtDebugLevel) {
    LogCapture logs;
    AuthSession s(pool, AuthSession::pam_verifier({"kelpdm-test", {}}));
    for (auto password : {"s3cret", "Tr0ub4dor&3"}) {
        s.create_session("alice");
        authenticate(s, password);
    }
    auto lines = logs.lines();
    // Two full logins through PAM at debug level give at least ten lines, so the password check
    // covers real output.
    EXPECT_GE(lines.size(), 10u);
    for (const auto& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr("s3cret")));
        EXPECT_THAT(line, Not(HasSubstr("Tr0ub4dor")));
    }
}

// Several connections check at once, each with its own transaction and copies; a check that
// blocks does not hold up the others.
TEST_F(AuthSessionTest, ConcurrentChecksAreIndependent) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started = 0;
    // The slow user's check blocks until released, for at most ten seconds; each check compares
    // the password with "pw-" plus the user name.
    auto blocking = [released, &started](const std::string& user, const Secret& pw) {
        ++started;
        if (user == "slow") released.wait_for(10s);
        if (pw.view() != "pw-" + user) throw Error("PAM authentication failed: Auth_Err");
    };
    std::vector<std::unique_ptr<AuthSession>> sessions;
    // Sized up front, so each coroutine writes its own slot.
    std::vector<std::optional<AuthResponse>> responses(4);
    const std::vector<std::pair<std::string, std::string>> logins = {
        {"slow", "pw-slow"}, {"a", "pw-a"}, {"b", "bad"}, {"c", "pw-c"}};
    asio::io_context io;
    int finished_fast = 0;
    for (std::size_t i = 0; i < logins.size(); ++i) {
        sessions.push_back(std::make_unique<AuthSession>(pool, blocking));
        sessions[i]->create_session(logins[i].first);
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                responses[i].emplace(co_await sessions[i]->authenticate(secret(logins[i].second)));
                // Only the three fast logins count. The counter is touched only by coroutines
                // resumed on io's single thread, and the third to finish releases the slow check,
                // so they all finished while it was still blocked.
                if (i != 0 && ++finished_fast == 3) release.set_value();
            },
            asio::detached);
    }
    io.run();
    EXPECT_EQ(responses[0], kSuccess);
    EXPECT_EQ(responses[1], kSuccess);
    EXPECT_EQ(responses[2], failure("Authentication failed: PAM authentication failed: Auth_Err"));
    EXPECT_EQ(responses[3], kSuccess);
    // Each session keeps its own name, untouched by the others' results.
    EXPECT_EQ(sessions[0]->state().username(), "slow");
    EXPECT_EQ(sessions[3]->state().username(), "c");
}

// A conversation dropped while its check runs: the wait ends at once, the check runs to its
// end on its own copies, and its result goes nowhere.
TEST_F(AuthSessionTest, AbandonedCheckRunsOnAfterTheSessionIsGone) {
    using namespace asio::experimental::awaitable_operators;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto finished = std::make_shared<std::promise<std::string>>();
    auto done = finished->get_future();
    // Records the user and password after release, to show the check still holds its own copies
    // after the session is destroyed.
    auto slow = [released, finished](const std::string& user, const Secret& pw) {
        released.wait_for(10s);
        finished->set_value(user + ":" + std::string(pw.view()));
    };
    asio::io_context io;
    bool timer_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = std::make_unique<AuthSession>(pool, slow);
            s->create_session("alice");
            asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
            // Races the check against a 10 ms timer; the || operator cancels whichever loses, and
            // the timer wins because the check is blocked.
            auto first = co_await (s->authenticate(secret("s3cret")) ||
                                   timer.async_wait(asio::use_awaitable));
            timer_won = first.index() == 1;
            // The session is destroyed before the check is released, so the check outlives its
            // session.
            s.reset();
            release.set_value();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(timer_won);
    // The check still completes after release, with the values it was given.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), "alice:s3cret");
}

}  // namespace
}  // namespace kelpdmd
