/*
 * Tests how greeter requests are handled. It covers the authentication state machine driven by
 * CreateSession, Authenticate, StartSession and CancelSession, the power requests, the session and
 * user lists, and what reaches the log. ConversationTest builds Services over a temporary
 * directory with a fake password check and a fake power call that records each action, then sends
 * one request at a time through handle_greeter_request on a single io_context. GreeterSessionTest
 * runs whole conversations over a real socket with a greeter thread. GreeterExitWatchTest races
 * the conversation against greeter_gone, which watches a process through a pidfd, using forked
 * children that connect, exit or flood the socket.
 */
#include "conversation.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kelpdm/error.hpp"
#include "serve_support.hpp"

namespace kelpdmd {
namespace {

using testing::connect_to;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::read_all;
using testing::read_line;
using testing::run;
using testing::send_text;
using testing::TempDir;

namespace req = kelpdm::request;
namespace resp = kelpdm::response;

constexpr const char* kPassword = "correct horse";

// alice / "correct horse" passes, "panic" makes the check itself fail, anything else is
// refused as pam_unix refuses it.
void fake_check(const std::string& username, const kelpdm::Secret& password) {
    // A non-kelpdm exception stands for the check task itself failing, which the handler reports
    // as an internal error. A kelpdm::Error stands for a refused password, whose text reaches the
    // greeter.
    if (password.view() == "panic") throw std::logic_error("check blew up");
    if (username != "alice" || password.view() != kPassword) {
        throw kelpdm::Error("PAM authentication failed: Auth_Err");
    }
}

class ConversationTest : public ::testing::Test {
  protected:
    // The session file gives ListSessions one entry. The passwd file has two lines, and ListUsers
    // returns only alice from them.
    ConversationTest() {
        const auto xsessions = dir_.path() / "xsessions";
        std::filesystem::create_directories(xsessions);
        std::ofstream(xsessions / "kelp.desktop")
            << "[Desktop Entry]\nName=Kelp\nExec=kelp-session --full\n";
        std::ofstream(dir_.path() / "passwd")
            << "alice:x:1000:1000:Alice A:/home/alice:/bin/bash\n"
               "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
        services_.session_dirs = {{xsessions, "x11"}};
        services_.passwd = dir_.path() / "passwd";
        services_.icons_dir = dir_.path() / "icons";
        services_.verifier = fake_check;
        // The real power call also gets the blocking pool; the fake ignores it, records the
        // action, and fails when power_fails_ is set.
        services_.power = [this](PowerAction action, kelpdmd::BlockingPool&) {
            return fake_power(this, action);
        };
        auth_.emplace(services_.new_auth_session());
    }

    // A coroutine, so it can stand in for the asynchronous power call. Its failure is built like
    // the real one, a bus error wrapped in a Failed to execute context, so the tests can check
    // that only the outer text reaches the greeter.
    static asio::awaitable<void> fake_power(ConversationTest* test, PowerAction action) {
        test->powered_.push_back(action);
        if (test->power_fails_) {
            throw kelpdm::Error("org.freedesktop.DBus.Error.AccessDenied: no")
                .context(std::string("Failed to execute ") + std::string(log_form(action)));
        }
        co_return;
    }

    // Runs one request to completion on io_ and returns both the reply and any session handed
    // over.
    RequestOutcome handle(kelpdm::Request request) {
        return run(io_, handle_greeter_request(std::move(request), *auth_, services_));
    }
    kelpdm::Response answer(kelpdm::Request request) { return handle(std::move(request)).response; }
    static kelpdm::Request password(const char* text) {
        return req::Authenticate{kelpdm::Secret(std::string_view(text))};
    }
    // Leaves alice authenticated. An ASSERT inside a helper only returns from the helper, so the
    // calling test carries on even if this fails.
    void log_in() {
        answer(req::CreateSession{"alice"});
        ASSERT_EQ(answer(password(kPassword)), kelpdm::Response(resp::Success{}));
    }

    TempDir dir_;
    asio::io_context io_;
    kelpdmd::BlockingPool pool_;
    Services services_{pool_};
    std::optional<kelpdmd::AuthSession> auth_;  // made once the services are set up
    std::vector<PowerAction> powered_;
    bool power_fails_ = false;
};

// The prompt comes even for a name that has no account, so the reply is the same for any username.
TEST_F(ConversationTest, CreateSessionAlwaysPromptsForThePassword) {
    EXPECT_EQ(answer(req::CreateSession{"nobody-of-that-name"}),
              kelpdm::Response(resp::AuthPrompt{"Password:", false}));
    EXPECT_TRUE(auth_->state().is<kelpdmd::AuthState::AwaitingPassword>());
}

TEST_F(ConversationTest, AuthenticateWithoutCreateSessionIsNoAuthenticationInProgress) {
    EXPECT_EQ(answer(password(kPassword)),
              kelpdm::Response(resp::AuthError{"No authentication in progress"}));
    EXPECT_TRUE(auth_->state().is<kelpdmd::AuthState::Idle>());
}

// The session type, trailing space and all, is passed on untouched, and the password reaches the
// session info.
TEST_F(ConversationTest, AnAcceptedStartSessionHandsOverTheRequestUnchanged) {
    log_in();
    RequestOutcome outcome =
        handle(req::StartSession{{"/usr/bin/startkelp", "--full"}, "Wayland ", {"A=B"}});
    EXPECT_EQ(outcome.response, kelpdm::Response(resp::Success{}));
    ASSERT_TRUE(outcome.session);
    EXPECT_EQ(outcome.session->username, "alice");
    EXPECT_EQ(outcome.session->password.view(), kPassword);
    EXPECT_EQ(outcome.session->cmd, (std::vector<std::string>{"/usr/bin/startkelp", "--full"}));
    EXPECT_EQ(outcome.session->session_type, "Wayland ");
    // The authentication is used up.
    outcome = handle(req::StartSession{{}, "x11", {}});
    EXPECT_EQ(outcome.response, kelpdm::Response(resp::Error{"Not authenticated"}));
    EXPECT_FALSE(outcome.session);
}

// An empty command still yields session info; the handler does not check cmd.
TEST_F(ConversationTest, AnEmptyCommandIsAcceptedToo) {
    log_in();
    RequestOutcome outcome = handle(req::StartSession{{}, "x11", {}});
    ASSERT_TRUE(outcome.session);
    EXPECT_TRUE(outcome.session->cmd.empty());
}

// A refused StartSession keeps the pending password prompt, unlike a wrong password, which resets
// the state.
TEST_F(ConversationTest, StartSessionBeforeAuthenticationIsNotAuthenticated) {
    answer(req::CreateSession{"alice"});
    const RequestOutcome outcome = handle(req::StartSession{{"x"}, "x11", {}});
    EXPECT_EQ(outcome.response, kelpdm::Response(resp::Error{"Not authenticated"}));
    EXPECT_FALSE(outcome.session);
    EXPECT_TRUE(auth_->state().is<kelpdmd::AuthState::AwaitingPassword>());
}

// A refused password returns the state to idle, so the right password sent next finds nothing in
// progress. The PAM text reaches the greeter after the prefix Authentication failed:.
TEST_F(ConversationTest, AWrongPasswordFailsAndTheNextAttemptNeedsCreateSession) {
    answer(req::CreateSession{"alice"});
    EXPECT_EQ(answer(password("wrong")),
              kelpdm::Response(
                  resp::AuthError{"Authentication failed: PAM authentication failed: Auth_Err"}));
    EXPECT_EQ(answer(password(kPassword)),
              kelpdm::Response(resp::AuthError{"No authentication in progress"}));
}

// The logic_error from the check is not shown to the greeter; the reply is a generic message and
// the state goes back to idle.
TEST_F(ConversationTest, AFailedCheckTaskIsAnInternalError) {
    answer(req::CreateSession{"alice"});
    EXPECT_EQ(answer(password("panic")),
              kelpdm::Response(resp::AuthError{"Internal authentication error"}));
    EXPECT_TRUE(auth_->state().is<kelpdmd::AuthState::Idle>());
}

// No thread for the work: the request is still answered, as a failed task.
TEST(ConversationWithoutThreads, AFailedHandOffIsAnsweredAndLogged) {
    // The pool's thread factory always throws, so handing the check off fails. The handler logs
    // this as a panicked task with the system error text and answers as it does for a failed
    // check.
    LogCapture log;
    kelpdmd::BlockingPool pool(4, std::chrono::seconds(10), [](detail::PoolJob) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    });
    Services services{pool};
    services.verifier = fake_check;
    kelpdmd::AuthSession auth = services.new_auth_session();
    asio::io_context io;
    auto answer = [&](kelpdm::Request request) {
        return run(io, handle_greeter_request(std::move(request), auth, services)).response;
    };
    answer(req::CreateSession{"alice"});
    EXPECT_EQ(answer(req::Authenticate{kelpdm::Secret(std::string_view(kPassword))}),
              kelpdm::Response(resp::AuthError{"Internal authentication error"}));
    EXPECT_TRUE(auth.state().is<kelpdmd::AuthState::Idle>());
    EXPECT_THAT(log.text(), HasSubstr("PAM task panicked"));
    EXPECT_THAT(log.text(), HasSubstr("Resource temporarily unavailable"));
    // The real power call, which never gets as far as the bus.
    EXPECT_EQ(answer(req::Shutdown{}),
              kelpdm::Response(resp::Error{"Shutdown failed: Failed to execute Shutdown"}));
    EXPECT_THAT(log.text(), HasSubstr("INFO kelpdmd: Shutdown requested"));
}

// Authenticate in the authenticated state is refused but does not reset that state, so
// StartSession still yields session info.
TEST_F(ConversationTest, ASecondAuthenticateKeepsTheAuthenticatedState) {
    log_in();
    EXPECT_EQ(answer(password(kPassword)),
              kelpdm::Response(resp::AuthError{"No authentication in progress"}));
    EXPECT_TRUE(handle(req::StartSession{{"x"}, "x11", {}}).session);
}

// A new CreateSession drops an existing authentication and waits for a password again.
TEST_F(ConversationTest, CreateSessionDiscardsAnAuthenticatedState) {
    log_in();
    answer(req::CreateSession{"alice"});
    EXPECT_EQ(answer(req::StartSession{{"x"}, "x11", {}}),
              kelpdm::Response(resp::Error{"Not authenticated"}));
}

// Cancelling in the idle state logs nothing; after a login it logs the cancel and returns the
// state to idle. Both replies are Success.
TEST_F(ConversationTest, CancelSessionSucceedsInEveryStateAndLogsOnlyALogin) {
    LogCapture logs;
    EXPECT_EQ(answer(req::CancelSession{}), kelpdm::Response(resp::Success{}));
    EXPECT_THAT(logs.text(), Not(HasSubstr("Session cancelled")));
    log_in();
    EXPECT_EQ(answer(req::CancelSession{}), kelpdm::Response(resp::Success{}));
    EXPECT_THAT(logs.text(), HasSubstr("Session cancelled"));
    EXPECT_TRUE(auth_->state().is<kelpdmd::AuthState::Idle>());
}

// One power request with the action it should trigger, the INFO text it logs, and the greeter's
// error text when the action fails.
struct PowerCase {
    kelpdm::Request (*request)();  // requests hold secrets and cannot be copied
    PowerAction action;
    const char* logged;
    const char* failure;
};

class PowerTest : public ConversationTest, public ::testing::WithParamInterface<PowerCase> {};

// The power request is handled while a login is waiting for its password, and that login still
// accepts the password afterwards.
TEST_P(PowerTest, IsCarriedOutAndLeavesALoginAlone) {
    LogCapture logs;
    answer(req::CreateSession{"alice"});
    EXPECT_EQ(answer(GetParam().request()), kelpdm::Response(resp::Success{}));
    EXPECT_EQ(powered_, std::vector<PowerAction>{GetParam().action});
    EXPECT_THAT(logs.text(), HasSubstr(std::string(" INFO kelpdmd: ") + GetParam().logged));
    EXPECT_EQ(answer(password(kPassword)), kelpdm::Response(resp::Success{}));
}

// The greeter sees the action name and the outer context only; the bus error text under it is left
// out.
TEST_P(PowerTest, AFailureReachesTheGreeterAsItsOutermostMessageOnly) {
    power_fails_ = true;
    EXPECT_EQ(answer(GetParam().request()), kelpdm::Response(resp::Error{GetParam().failure}));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, PowerTest,
    ::testing::Values(PowerCase{[] { return kelpdm::Request(req::Shutdown{}); },
                                PowerAction::Shutdown, "Shutdown requested",
                                "Shutdown failed: Failed to execute Shutdown"},
                      PowerCase{[] { return kelpdm::Request(req::Reboot{}); }, PowerAction::Reboot,
                                "Reboot requested", "Reboot failed: Failed to execute Reboot"},
                      PowerCase{[] { return kelpdm::Request(req::Suspend{}); },
                                PowerAction::Suspend, "Suspend requested",
                                "Suspend failed: Failed to execute Suspend"}));

// Uses the real power::execute_async with the system bus address pointed at a socket path that
// does not exist, so connecting fails. The variable is removed afterwards so that later tests see
// the usual environment.
TEST_F(ConversationTest, WithoutASystemBusThePowerRequestFailsToConnect) {
    services_.power = power::execute_async;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(),
             1);
    EXPECT_EQ(answer(req::Suspend{}),
              kelpdm::Response(resp::Error{"Suspend failed: Failed to connect to system D-Bus"}));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The lists are built from the files on each request: the session reply equals a direct
// list_sessions call, and a passwd line appended between two ListUsers shows up in the second.
TEST_F(ConversationTest, TheListsAreReadAnewForEveryRequest) {
    const auto sessions = answer(req::ListSessions{});
    EXPECT_EQ(sessions,
              kelpdm::Response(resp::Sessions{sessions::list_sessions(services_.session_dirs)}));
    EXPECT_FALSE(std::get<resp::Sessions>(sessions).sessions.empty());
    const auto users = answer(req::ListUsers{});
    ASSERT_EQ(std::get<resp::Users>(users).users.size(), 1u);
    EXPECT_EQ(std::get<resp::Users>(users).users[0].name, "alice");
    std::ofstream(services_.passwd, std::ios::app) << "bob:x:1001:1001::/home/bob:/bin/sh\n";
    EXPECT_EQ(std::get<resp::Users>(answer(req::ListUsers{})).users.size(), 2u);
}

// The password appears in the log only as [REDACTED] inside the log form of the session info.
TEST_F(ConversationTest, NoLogLineShowsThePassword) {
    LogCapture logs;
    log_in();
    handle(req::StartSession{{"kelp-session.sh"}, "x11", {}});
    EXPECT_THAT(logs.text(), Not(HasSubstr(kPassword)));
    EXPECT_THAT(logs.text(), HasSubstr("Created SessionStartInfo info=SessionStartInfo { username: "
                                       "\"alice\", password: \"[REDACTED]\", cmd: "
                                       "[\"kelp-session.sh\"], session_type: \"x11\" }"));
}

// log_form prints the three alternatives as Ok(None), as Err with only the outermost context, and
// as Ok(Some(info)) with the password redacted.
TEST(GreeterOutcomeLogForm, ShowsTheOutcome) {
    EXPECT_EQ(log_form(GreeterOutcome{}), "Ok(None)");
    EXPECT_EQ(log_form(GreeterOutcome{kelpdm::Error("Broken pipe").context("outer")}),
              "Err(\"outer\")");
    GreeterOutcome session{
        SessionStartInfo{"bob", kelpdm::Secret(std::string_view("pw")), {"a", "b"}, "wayland"}};
    EXPECT_EQ(log_form(session),
              "Ok(Some(SessionStartInfo { username: \"bob\", password: \"[REDACTED]\", cmd: "
              "[\"a\", \"b\"], session_type: \"wayland\" }))");
}

// The whole conversation over a real socket.
class GreeterSessionTest : public ConversationTest {
  protected:
    // The callback given to bind is the peer check the accept consults, as the exit-watch tests
    // show; here it returns nullopt.
    GreeterSessionTest()
        : server_(Server::bind(io_.get_executor(), dir_.path() / "kelpdm.sock",
                               [] { return std::nullopt; })) {}

    // The greeter thread sends all the lines, closes its writing side and reads until the server
    // closes, while this thread runs the session on io_. Both sides must finish before join
    // returns.
    GreeterOutcome converse(const std::string& lines, std::string& answers) {
        std::thread greeter([&] {
            auto fd = connect_to(dir_.path() / "kelpdm.sock");
            send_text(fd.get(), lines);
            ::shutdown(fd.get(), SHUT_WR);  // a greeter that has nothing more to say
            answers = read_all(fd.get());
        });
        GreeterOutcome outcome = run(io_, handle_greeter_session(server_, services_));
        greeter.join();
        return outcome;
    }

    Server server_;
};

// The session ends right after the StartSession answer is sent: the later list_users gets no
// answer, and the session info is handed over only after the last response has gone out.
TEST_F(GreeterSessionTest, AnAcceptedSessionIsReturnedAfterItsAnswerAndTheConnectionCloses) {
    LogCapture logs;
    std::string answers;
    GreeterOutcome outcome = converse(
        "{\"type\":\"create_session\",\"username\":\"alice\"}\n"
        "{\"type\":\"authenticate\",\"response\":\"correct horse\"}\n"
        "{\"type\":\"start_session\",\"cmd\":[\"kelp-session.sh\"],\"env\":[]}\n"
        "{\"type\":\"list_users\"}\n",
        answers);
    EXPECT_EQ(answers,
              "{\"type\":\"auth_prompt\",\"prompt\":\"Password:\",\"echo\":false}\n"
              "{\"type\":\"success\"}\n{\"type\":\"success\"}\n");
    ASSERT_TRUE(std::holds_alternative<SessionStartInfo>(outcome));
    // The start_session line names no session type, and the outcome carries x11.
    EXPECT_EQ(std::get<SessionStartInfo>(outcome).session_type, "x11");
    const std::string text = logs.text();
    EXPECT_THAT(text,
                HasSubstr("Sending response to greeter response=Success has_session_info=true"));
    EXPECT_THAT(text, HasSubstr("Returning session info to main loop username=alice cmd="
                                "[\"kelp-session.sh\"] session_type=x11"));
    // rfind takes the last Sent response line, so even that one must come before the handover.
    EXPECT_LT(text.rfind("Sent response"), text.find("Returning session info"));
}

// End of input without a StartSession gives the monostate outcome, once the earlier requests have
// been answered.
TEST_F(GreeterSessionTest, TheGreeterClosingIsNoSession) {
    std::string answers;
    GreeterOutcome outcome = converse("{\"type\":\"list_sessions\"}\n", answers);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome));
    EXPECT_THAT(answers, HasSubstr("\"type\":\"sessions\""));
}

// The first request is answered; the unknown type then ends the session with an error outcome and
// no reply to that line.
TEST_F(GreeterSessionTest, ALineThatIsNoRequestEndsItWithAnErrorAndNoAnswer) {
    std::string answers;
    GreeterOutcome outcome =
        converse("{\"type\":\"cancel_session\"}\n{\"type\":\"nonsense\"}\n", answers);
    EXPECT_TRUE(std::holds_alternative<kelpdm::Error>(outcome));
    EXPECT_EQ(answers, "{\"type\":\"success\"}\n");
}

// The greeter-exit watch raced against the conversation, as the greeter phase races them, on
// one thread, as the daemon runs its coroutines.
class GreeterExitWatchTest : public ConversationTest {
  protected:
    // conversation_won stays false when greeter_gone finishes first, and the outcome then stays
    // the default.
    struct Raced {
        bool conversation_won = false;
        GreeterOutcome outcome;
    };

    Raced race(Server& server, int pidfd) {
        // Passed to both sides of the race, so the conversation and the watch share one flag.
        std::atomic<bool> accepted{false};
        // In a record of its own: raced with `||`, a bare variant would be merged into the
        // race's variant.
        auto conversation = [&]() -> asio::awaitable<Raced> {
            auto serving = handle_greeter_session(server, services_, &accepted);
            GreeterOutcome outcome = co_await std::move(serving);
            co_return Raced{true, std::move(outcome)};
        };
        auto both = [&]() -> asio::awaitable<Raced> {
            using namespace asio::experimental::awaitable_operators;
            // operator|| runs both coroutines on io_ and cancels the other one as soon as one
            // finishes; the variant's index tells which one finished first.
            auto racing = conversation() || greeter_gone(pidfd, server, accepted);
            auto first = co_await std::move(racing);
            // Index 1 is greeter_gone, which has no outcome, so a default Raced is returned.
            if (first.index() == 1) co_return Raced{};
            co_return std::get<0>(std::move(first));
        };
        return run(io_, both());
    }

    // The race against the greeter `pid`, which is reaped afterwards; `status`: its status.
    Raced race_child(Server& server, pid_t pid, int& status) {
        // pidfd_open is reached through syscall. The child must not be reaped yet, or its pid
        // would no longer name it.
        kelpdm::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
        EXPECT_TRUE(pidfd);
        Raced raced = race(server, pidfd.get());
        ::waitpid(pid, &status, 0);
        return raced;
    }
};

// A greeter that connects to `socket` as `uid` and exits at once: status 0 once connected.
pid_t connect_and_exit_as(const std::filesystem::path& socket, uid_t uid) {
    // Exit code 100 marks a failed uid change, so the raw wait status is 0 only when the connect
    // succeeded and the child exited normally.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        ::_exit(connect_to(socket) ? 0 : 1);
    }
    return pid;
}

// A process group of two that connect to `socket` as `uid` and close again, as fast as they
// can, until they are killed (or after 30 s).
pid_t start_flood(const std::filesystem::path& socket, uid_t uid) {
    // The parent returns the first child's pid. That child leads a new process group, so end_flood
    // can signal both connectors at once. The second fork doubles the connectors, and each sets
    // its own 30-second alarm in case nobody kills it.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::fork();
    ::alarm(30);
    for (;;) connect_to(socket);
}

// Kills the whole group by its negative id; only the group leader is a child of the test, so only
// it is reaped here.
void end_flood(pid_t flood) {
    ::kill(-flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
}

// waitpid with WNOHANG returns 0 while the child is alive. It also reaps a child that has exited,
// and an error, such as an already reaped child, counts as not running.
bool still_running(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// A greeter that connected and exited at once, while the accept still checks its peer (the
// account lookup is slow): its connection was taken, so its conversation ends, not the watch.
TEST_F(GreeterExitWatchTest, AConnectionInThePeerCheckCountsAsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ::chmod(dir_.path().c_str(), 0755);
    static constexpr uid_t kGreeterUid = 65534;
    // The half-second sleep keeps the accept busy in its peer check while the child connects and
    // exits; the check then returns the greeter's uid.
    Server server = Server::bind(io_.get_executor(), dir_.path() / "kelpdm.sock", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return std::optional<uid_t>(kGreeterUid);
    });
    const pid_t pid = connect_and_exit_as(dir_.path() / "kelpdm.sock", kGreeterUid);
    ASSERT_GT(pid, 0);
    int status = 0;
    // The conversation wins and ends with no session, because the greeter's connection closes
    // without a request.
    const Raced raced = race_child(server, pid, status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(raced.conversation_won);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(raced.outcome));
}

// A greeter that exited without connecting while refused peers keep the backlog busy: their
// connections do not hold up the end of the watch.
TEST_F(GreeterExitWatchTest, RefusedPeersDoNotHoldUpTheEndOfAGreeterThatNeverConnected) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ::chmod(dir_.path().c_str(), 0755);
    const auto socket = dir_.path() / "kelpdm.sock";
    // The check returns an empty optional for every peer, so the flood's connections are refused.
    Server server = Server::bind(io_.get_executor(), socket, [] { return std::optional<uid_t>(); });
    const pid_t flood = start_flood(socket, 65534);
    ASSERT_GT(flood, 0);
    // The flood has filled the backlog before the greeter exits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A greeter that exits without ever connecting.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    int status = 0;
    const Raced raced = race_child(server, pid, status);
    // The flood must still be running at the end, or the backlog may have drained and the bound
    // below would prove nothing.
    ASSERT_TRUE(still_running(flood));
    end_flood(flood);
    EXPECT_FALSE(raced.conversation_won);
    // The watch ended once a backlog's worth of refused connections had been judged (and what
    // the accept judged while the watch waited for its next look), not at some moment when
    // the flood happened to leave the backlog empty.
    EXPECT_LE(server.connections_taken(), 2 * server.backlog_capacity());
}

// A greeter that connected and exited while refused peers flood the backlog around its
// connection: its connection is still judged first, and its conversation ends, not the watch.
TEST_F(GreeterExitWatchTest, AGreeterThatConnectedAmidRefusedPeersEndsItsConversation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ::chmod(dir_.path().c_str(), 0755);
    static constexpr uid_t kGreeterUid = 65533;
    const auto socket = dir_.path() / "kelpdm.sock";
    // The flood connects as 65534 and the greeter as 65533, so its connection differs from the
    // flood's.
    Server server = Server::bind(io_.get_executor(), socket,
                                 [] { return std::optional<uid_t>(kGreeterUid); });
    const pid_t flood = start_flood(socket, 65534);
    ASSERT_GT(flood, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t pid = connect_and_exit_as(socket, kGreeterUid);
    ASSERT_GT(pid, 0);
    int status = 0;
    const Raced raced = race_child(server, pid, status);
    end_flood(flood);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(raced.conversation_won);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(raced.outcome));
}

// A greeter that exited without connecting: the watch ends, and the accept is abandoned.
TEST_F(GreeterExitWatchTest, AGreeterGoneWithoutAConnectionEndsTheWatch) {
    // Needs no root: the child never connects, so greeter_gone ends the race once the child has
    // exited.
    Server server =
        Server::bind(io_.get_executor(), dir_.path() / "kelpdm.sock", [] { return std::nullopt; });
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    EXPECT_FALSE(race_child(server, pid, status).conversation_won);
}

}  // namespace
}  // namespace kelpdmd
