/*
 * Tests the request and response client against a fake daemon run by a Conversation. Each test
 * gives a script for the daemon side, which reads the client's request line and writes answer
 * bytes, while the test body drives the client and checks the parsed Response or the thrown Error.
 * Requests are one JSON line each and answers are read as lines, so the cases cover answers in
 * pieces, a missing final newline, oversized lines, bytes that are not UTF-8 and unknown variants.
 * Where a test checks what the daemon saw, it joins the daemon thread first so the captured string
 * is complete.
 */
#include "kelpdm/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "kelpdm/error.hpp"
#include "kelpdm_test/fake_daemon.hpp"

namespace kelpdm {
namespace {

using ::testing::HasSubstr;

using test::Conversation;
using test::FakeDaemon;

// Runs one request that must throw and returns its Error. If the request returns normally, the
// test is marked failed and a placeholder Error is returned, so callers can still compare fields.
Error request_error(Client& client, const Request& request) {
    try {
        client.request(request);
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return Error("none");
}

// The request must be written as exactly one compact JSON line ending in a newline. The join
// before the last check makes sure the daemon has finished writing seen.
TEST(Client, SendsOneLineAndReadsTheAnswer) {
    std::string seen;
    Conversation c([&](FakeDaemon& d) {
        seen = d.read_line();
        d.answer("{\"type\":\"sessions\",\"sessions\":[]}\n");
    });
    EXPECT_EQ(c.client->request(request::ListSessions{}), Response(response::Sessions{}));
    c.daemon.join();
    EXPECT_EQ(seen, "{\"type\":\"list_sessions\"}\n");
}

// Closing right after reading the request, with no bytes sent, must surface as UnexpectedEof
// rather than as a parse error.
TEST(Client, DaemonClosesWithoutAnswering) {
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        d.close();
    });
    const Error e = request_error(*c.client, request::ListUsers{});
    EXPECT_EQ(e.kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(e.message(), "daemon closed connection");
}

// Each case holds the answer bytes, which are followed by a close, and a piece of the expected
// message. An empty message_part matches any message, because every string contains the empty
// string.
struct BadAnswer {
    std::string bytes;  // sent, then the daemon closes
    std::string message_part;
};

class ClientBadAnswer : public ::testing::TestWithParam<BadAnswer> {};

// Every bad answer must give InvalidData with a chain of exactly one message, so the parse failure
// carries no added context.
TEST_P(ClientBadAnswer, IsInvalidData) {
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        d.answer(GetParam().bytes);
        d.close();
    });
    const Error e = request_error(*c.client, request::ListUsers{});
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_THAT(e.message(), HasSubstr(GetParam().message_part));
    EXPECT_EQ(e.chain().size(), 1u);
}

// The cases are a blank line, a CRLF blank line, a cut-off answer, a type that names a request
// rather than a response, a prompt lacking its echo field, a second value after the first, and a
// byte that is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClientBadAnswer,
    ::testing::Values(BadAnswer{"\n", "line 2 column 0"}, BadAnswer{"\r\n", ""},
                      BadAnswer{"{\"type\":\"succ", ""},  // part of an answer, then the end
                      BadAnswer{"{\"type\":\"list_users\"}\n", "unknown variant `list_users`"},
                      BadAnswer{"{\"type\":\"auth_prompt\",\"prompt\":\"P\"}\n", "`echo`"},
                      BadAnswer{"{\"type\":\"success\"}{}\n", "trailing characters"},
                      BadAnswer{"{\"type\":\"error\",\"message\":\"\xff\"}\n",
                                "stream did not contain valid UTF-8"}));

// The answer arrives in four writes 10 ms apart, split inside a key and inside a value. The client
// must keep reading until the newline instead of parsing the first piece.
TEST(Client, WaitsForAnAnswerThatComesInPieces) {
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        for (std::string_view piece :
             {"{\"type\":\"auth_", "prompt\",\"prompt\":\"Pass", "word:\",\"echo\":false}", "\n"}) {
            d.answer(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_EQ(c.client->request(request::CreateSession{"alice"}),
              Response(response::AuthPrompt{"Password:", false}));
}

// An answer without a final newline still counts when the daemon closes right after it.
TEST(Client, ALastAnswerWithoutNewlineIsRead) {
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        d.answer("{\"type\":\"success\"}");
        d.close();
    });
    EXPECT_EQ(c.client->request(request::Shutdown{}), Response(response::Success{}));
}

// The client does not check that the answer type fits the request: a Success for ListUsers comes
// back as it is.
TEST(Client, GivesBackAnAnswerThatDoesNotFitTheRequest) {
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        d.answer("{\"type\":\"success\"}\n");
    });
    EXPECT_EQ(c.client->request(request::ListUsers{}), Response(response::Success{}));
}

TEST(Client, BrokenPipeIsAnErrorNotASignal) {
    // With SIGPIPE at its default action, a signal would end the test binary here.
    auto old = std::signal(SIGPIPE, SIG_DFL);
    // The daemon closes before reading anything, and the join makes sure it has done so. The
    // client's write then meets a peer that has gone, and the old handler is put back before the
    // checks run.
    Conversation c([](FakeDaemon& d) { d.close(); });
    c.daemon.join();
    const Error e = request_error(*c.client, request::ListUsers{});
    std::signal(SIGPIPE, old);
    EXPECT_EQ(e.kind(), ErrorKind::Os);
    EXPECT_EQ(e.os_error(), EPIPE);
    EXPECT_EQ(e.message(), os_error_text(EPIPE));
}

// Checks strict alternation. early takes the result of more_pending while the first request is
// still unanswered, and it must end false, which shows the second request is sent only after the
// first answer is read.
TEST(Client, TwoRequestsInARowAlternate) {
    std::vector<std::string> seen;
    bool early = true;
    Conversation c([&](FakeDaemon& d) {
        seen.push_back(d.read_line());
        // Nothing more may come until this request is answered.
        early = d.more_pending(50);
        d.answer("{\"type\":\"sessions\",\"sessions\":[]}\n");
        seen.push_back(d.read_line());
        d.answer(
            "{\"type\":\"users\",\"users\":[{\"name\":\"alice\",\"full_name\":null,"
            "\"home\":\"/home/alice\",\"avatar\":null}]}\n");
    });
    EXPECT_EQ(c.client->request(request::ListSessions{}), Response(response::Sessions{}));
    const Response users = c.client->request(request::ListUsers{});
    c.daemon.join();
    EXPECT_EQ(
        users,
        Response(response::Users{{UserInfo{"alice", std::nullopt, "/home/alice", std::nullopt}}}));
    EXPECT_FALSE(early);
    EXPECT_EQ(seen, (std::vector<std::string>{"{\"type\":\"list_sessions\"}\n",
                                              "{\"type\":\"list_users\"}\n"}));
}

// send and recv are the two halves of request. The Secret's text goes into the JSON line as the
// plain response string.
TEST(Client, SendAndRecvAreTheTwoHalves) {
    std::string seen;
    Conversation c([&](FakeDaemon& d) {
        seen = d.read_line();
        d.answer("{\"type\":\"success\"}\n");
    });
    c.client->send(request::Authenticate{Secret(std::string_view("pw"))});
    EXPECT_EQ(c.client->recv(), Response(response::Success{}));
    c.daemon.join();
    EXPECT_EQ(seen, "{\"type\":\"authenticate\",\"response\":\"pw\"}\n");
}

// A message of kMaxResponseLine characters plus its JSON wrapping is longer than the limit, so the
// line is refused with the framing error rather than parsed.
TEST(Client, AnAnswerLongerThanTheLimitIsInvalidData) {
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        d.answer("{\"type\":\"error\",\"message\":\"" + std::string(kMaxResponseLine, 'x') +
                 "\"}\n");
    });
    const Error e = request_error(*c.client, request::ListUsers{});
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "message line too long");
}

// Destroying the client must close its end of the stream. The daemon's second read_line then sees
// end of stream and returns an empty string.
TEST(Client, DroppingItEndsTheStream) {
    std::string after;
    Conversation c([&](FakeDaemon& d) {
        d.read_line();
        d.answer("{\"type\":\"success\"}\n");
        after = d.read_line();
    });
    c.client->request(request::Reboot{});
    c.client.reset();
    c.daemon.join();
    EXPECT_EQ(after, "");
}

}  // namespace
}  // namespace kelpdm
