/*
 * Tests handle_login by running it against a scripted fake daemon on the other end of a
 * Conversation, then checking the requests the daemon read, the Fade returned, the fields left on
 * the LoginForm and the captured log. Each test starts from a prefilled form and hands run_login
 * the daemon's answers in order. A full login sends create_session, then authenticate with the
 * password, then start_session. An answered refusal at any step ends the attempt with the form
 * showing why, while a closed connection or an unacceptable answer throws Error. split_command is
 * checked separately.
 */
#include "login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelpdm/error.hpp"
#include "kelpdm_test/fake_daemon.hpp"
#include "kelpdm_test/log_capture.hpp"

namespace kelpdm::greeter {
namespace {

using test::Conversation;
using test::FakeDaemon;
using ::testing::HasSubstr;
using ::testing::Not;

// Each message is one JSON object ending in a newline, as the expected requests below also do.
constexpr const char* kPrompt =
    "{\"type\":\"auth_prompt\",\"prompt\":\"Password:\",\"echo\":false}\n";
constexpr const char* kSuccess = "{\"type\":\"success\"}\n";

// Every field is set away from its default so tests can see which ones handle_login resets: a
// stale error, a password with a space so it must be sent whole, and a selection from anchor 2 to
// cursor 5.
LoginForm filled_form() {
    LoginForm form;
    form.set_username("alice");
    form.focus = LoginField::Password;
    form.password = Secret(std::string_view("pa ss"));
    form.password_cursor = 5;
    form.password_anchor = 2;
    form.error = "an old message";
    return form;
}

// A daemon that answers each request in turn with the next of `answers`, records what it
// read, then reports whether anything more came and closes.
struct Script {
    std::vector<std::string> answers;
    std::vector<std::string> seen;
    bool more = false;

    // Reading before each answer pairs every answer with one request. more is taken only after the
    // script runs out, so it shows whether handle_login sent a request beyond the scripted ones.
    void operator()(FakeDaemon& d) {
        for (const std::string& a : answers) {
            seen.push_back(d.read_line());
            d.answer(a);
        }
        more = d.more_pending(50);
    }
};

struct LoginRun {
    std::optional<Fade> fade;
    std::vector<std::string> seen;
    bool more = false;
};

LoginRun run_login(LoginForm& form, std::vector<std::string> answers,
                   std::string_view command = "startxfce4 --replace", std::string_view type = "x11",
                   std::uint64_t fade_ms = 200) {
    // The script is a named local rather than living inside the lambda, so its records can still
    // be read after the daemon thread ends.
    Script script{std::move(answers)};
    LoginRun run;
    {
        Conversation c([&](FakeDaemon& d) { script(d); });
        run.fade = handle_login(*c.client, form, command, type, fade_ms);
        // Joining before reading script.seen and script.more ensures the daemon thread has
        // finished writing them; the enclosing block then ends the Conversation before the results
        // are copied out.
        c.daemon.join();
    }
    run.seen = script.seen;
    run.more = script.more;
    return run;
}

TEST(HandleLogin, AcceptedSessionGivesTheFadeAfterThreeRequestsInOrder) {
    test::LogCapture log;
    LoginForm form = filled_form();
    // Taken before the call, so the fade must start no earlier than handle_login was entered.
    const auto before = FadeClock::now();
    const LoginRun run = run_login(form, {kPrompt, kSuccess, kSuccess});
    ASSERT_TRUE(run.fade.has_value());
    EXPECT_GE(run.fade->start, before);
    EXPECT_EQ(run.fade->duration, std::chrono::milliseconds(200));
    // The session command is split into words for cmd, and env is sent empty.
    EXPECT_EQ(run.seen, (std::vector<std::string>{
                            "{\"type\":\"create_session\",\"username\":\"alice\"}\n",
                            "{\"type\":\"authenticate\",\"response\":\"pa ss\"}\n",
                            "{\"type\":\"start_session\",\"cmd\":[\"startxfce4\",\"--replace\"],"
                            "\"session_type\":\"x11\",\"env\":[]}\n"}));
    EXPECT_FALSE(run.more);
    EXPECT_EQ(form.info, "Starting session...");
    EXPECT_FALSE(form.error);
    EXPECT_FALSE(form.busy);
    // A successful login leaves the password in the form.
    EXPECT_EQ(form.password.view(), "pa ss");

    const std::string text = log.text();
    for (const char* line : {"INFO kelpdm_greeter: Creating auth session username=alice",
                             "DEBUG kelpdm_greeter: Got auth prompt prompt=Password:",
                             "DEBUG kelpdm_greeter: Sending password",
                             "INFO kelpdm_greeter: Authentication successful",
                             "INFO kelpdm_greeter: Starting session session_cmd=[\"startxfce4\", "
                             "\"--replace\"] session_type=x11",
                             "INFO kelpdm_greeter: Session started, beginning fade transition"}) {
        EXPECT_THAT(text, HasSubstr(line));
    }
    // The password reaches the daemon but must never appear in the log.
    EXPECT_THAT(text, Not(HasSubstr("pa ss")));
}

// The default command splits to the single word shown in seen[2]; a fade of 0 ms is already
// complete at its own start.
TEST(HandleLogin, NoSessionSendsTheDefaultCommandAndReduceMotionFadesForNoTime) {
    LoginForm form = filled_form();
    const LoginRun run = run_login(form, {kPrompt, kSuccess, kSuccess}, kDefaultSessionCommand,
                                   kDefaultSessionType, 0);
    ASSERT_TRUE(run.fade.has_value());
    EXPECT_EQ(run.fade->duration, std::chrono::milliseconds(0));
    EXPECT_TRUE(run.fade->complete(run.fade->start));
    ASSERT_EQ(run.seen.size(), 3u);
    EXPECT_EQ(run.seen[2],
              "{\"type\":\"start_session\",\"cmd\":[\"kelp-session.sh\"],\"session_type\":\"x11\","
              "\"env\":[]}\n");
}

// Only an error answer stops the login at create_session; an info message, a success or even a
// users list all lead on to authenticate.
TEST(HandleLogin, AnyOtherAnswerToCreateSessionStillSendsThePassword) {
    for (const char* first : {"{\"type\":\"auth_info\",\"message\":\"hello\"}\n", kSuccess,
                              "{\"type\":\"users\",\"users\":[]}\n"}) {
        SCOPED_TRACE(first);
        LoginForm form = filled_form();
        const LoginRun run = run_login(form, {first, kSuccess, kSuccess});
        EXPECT_TRUE(run.fade.has_value());
        EXPECT_EQ(run.seen.size(), 3u);
        EXPECT_EQ(form.info, "Starting session...");
    }
}

// Only create_session is read, and more being false shows no authenticate followed the refusal.
TEST(HandleLogin, CreateSessionRefusedShowsTheTextAndSendsNothingMore) {
    test::LogCapture log;
    LoginForm form = filled_form();
    const LoginRun run = run_login(form, {"{\"type\":\"error\",\"message\":\"No such thing\"}\n"});
    EXPECT_FALSE(run.fade);
    EXPECT_FALSE(run.more);
    EXPECT_EQ(form.error, "No such thing");
    EXPECT_FALSE(form.busy);
    EXPECT_EQ(form.password.view(), "pa ss");
    EXPECT_THAT(log.text(),
                HasSubstr("WARN kelpdm_greeter: Session creation failed message=No such thing"));
}

// answer is the reply to authenticate; password_emptied says whether the password, cursor and
// anchor must be reset.
struct AuthCase {
    const char* answer;
    std::optional<std::string> error;
    std::optional<std::string> info;
    bool password_emptied;
};

class AuthenticateAnswer : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthenticateAnswer, EndsTheAttemptWithTheFormShowingWhy) {
    const AuthCase& c = GetParam();
    test::LogCapture log;
    LoginForm form = filled_form();
    const LoginRun run = run_login(form, {kPrompt, c.answer});
    EXPECT_FALSE(run.fade);
    EXPECT_EQ(run.seen.size(), 2u);
    EXPECT_FALSE(run.more) << "nothing may follow a refused password";
    EXPECT_EQ(form.error, c.error);
    EXPECT_EQ(form.info, c.info);
    EXPECT_FALSE(form.busy);
    EXPECT_EQ(form.username, "alice");
    EXPECT_EQ(form.focus, LoginField::Password);
    // Only a failed authentication empties the password and logs a warning; the other cases keep
    // the password and its selection anchor.
    if (c.password_emptied) {
        EXPECT_TRUE(form.password.empty());
        EXPECT_EQ(form.password_cursor, 0u);
        EXPECT_FALSE(form.password_anchor);
        EXPECT_THAT(log.text(), HasSubstr("WARN kelpdm_greeter: Authentication failed message="));
    } else {
        EXPECT_EQ(form.password.view(), "pa ss");
        EXPECT_EQ(form.password_anchor, 2u);
        EXPECT_THAT(log.text(), Not(HasSubstr("Authentication failed")));
    }
}

// auth_error shows its message as an error and empties the password; auth_prompt and auth_info
// show their prompt or message as info; error shows its message; any other response type gives
// "Unexpected response".
INSTANTIATE_TEST_SUITE_P(
    Answers, AuthenticateAnswer,
    ::testing::Values(AuthCase{"{\"type\":\"auth_error\",\"message\":\"Authentication failed: PAM "
                               "authentication failed: Auth_Err\"}\n",
                               "Authentication failed: PAM authentication failed: Auth_Err",
                               std::nullopt, true},
                      AuthCase{"{\"type\":\"auth_prompt\",\"prompt\":\"Token:\",\"echo\":true}\n",
                               std::nullopt, "Token:", false},
                      AuthCase{"{\"type\":\"auth_info\",\"message\":\"Password expires soon\"}\n",
                               std::nullopt, "Password expires soon", false},
                      AuthCase{"{\"type\":\"error\",\"message\":\"Internal\"}\n", "Internal",
                               std::nullopt, false},
                      AuthCase{"{\"type\":\"sessions\",\"sessions\":[]}\n", "Unexpected response",
                               std::nullopt, false},
                      AuthCase{"{\"type\":\"users\",\"users\":[]}\n", "Unexpected response",
                               std::nullopt, false}));

// At start_session only an error answer is logged at ERROR; other answers give "Unexpected
// response" with no such log line, and in every case info is cleared.
TEST(HandleLogin, StartSessionRefusedOrAnsweredOddlyShowsWhyWithoutAFade) {
    struct Case {
        const char* answer;
        const char* error;
        bool logged;
    };
    for (const Case& c :
         {Case{"{\"type\":\"error\",\"message\":\"Not authenticated\"}\n", "Not authenticated",
               true},
          Case{"{\"type\":\"auth_prompt\",\"prompt\":\"P\",\"echo\":false}\n",
               "Unexpected response", false},
          Case{"{\"type\":\"users\",\"users\":[]}\n", "Unexpected response", false}}) {
        SCOPED_TRACE(c.answer);
        test::LogCapture log;
        LoginForm form = filled_form();
        const LoginRun run = run_login(form, {kPrompt, kSuccess, c.answer});
        EXPECT_FALSE(run.fade);
        EXPECT_EQ(form.error, c.error);
        EXPECT_FALSE(form.info) << "the error replaces \"Starting session...\"";
        EXPECT_FALSE(form.busy);
        EXPECT_EQ(log.text().find("ERROR kelpdm_greeter: Failed to start session message=Not "
                                  "authenticated") != std::string::npos,
                  c.logged);
    }
}

// answered is how many requests get a reply before the daemon closes: 0 closes after
// create_session, 1 after authenticate and 2 after start_session. The failure escapes as an
// exception, and busy stays true, unlike the answered failures above.
TEST(HandleLogin, DaemonClosingTheConnectionIsAnErrorThatLeavesTheFormBusy) {
    // Closed at each of the three steps in turn.
    for (std::size_t answered = 0; answered < 3; ++answered) {
        SCOPED_TRACE(answered);
        LoginForm form = filled_form();
        const std::vector<std::string> answers{kPrompt, kSuccess};
        Conversation c([&](FakeDaemon& d) {
            for (std::size_t i = 0; i < answered; ++i) {
                d.read_line();
                d.answer(answers[i]);
            }
            d.read_line();
            d.close();
        });
        try {
            handle_login(*c.client, form, "x", "x11", 200);
            ADD_FAILURE() << "the login did not fail";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::UnexpectedEof);
            EXPECT_EQ(e.message(), "daemon closed connection");
        }
        EXPECT_TRUE(form.busy);
    }
}

// create_session is answered with a list_users message, which handle_login does not take as a
// response and reports as InvalidData.
TEST(HandleLogin, AnAnswerThatIsNoResponseIsAnError) {
    LoginForm form = filled_form();
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        d.answer("{\"type\":\"list_users\"}\n");
    });
    try {
        handle_login(*c.client, form, "x", "x11", 200);
        ADD_FAILURE() << "the login did not fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    }
}

// Separators include tab, newline, vertical tab, U+0085, no-break space, em space, ideographic
// space and U+2028, but not the zero-width space U+200B. Quotes are not honoured, runs and edges
// of white space yield no empty words, and a byte that is not UTF-8 stays in its word.
TEST(SplitCommand, SplitsAtUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"startplasma-x11", {"startplasma-x11"}},
        {"  env  A=1\tgnome-session\n", {"env", "A=1", "gnome-session"}},
        {"sh -c \"exec foo bar\"", {"sh", "-c", "\"exec", "foo", "bar\""}},
        {"a\u00a0b\u2003c\u3000d\u0085e\u000bf", {"a", "b", "c", "d", "e", "f"}},
        {"caf\u00e9 \u200bzero-width", {"caf\u00e9", "\u200bzero-width"}},
        {" \t\u2028 ", {}},
        {"", {}},
        {"bad\xff byte", {"bad\xff", "byte"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_command(c.text), c.words) << c.text;
    }
}

}  // namespace
}  // namespace kelpdm::greeter
