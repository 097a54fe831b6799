#include "kelpdm/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelpdm/error.hpp"

namespace kelpdm {
namespace {

using ::testing::HasSubstr;

void put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the client has gone; its side of the test reports
        bytes.remove_prefix(std::size_t(n));
    }
}

// The daemon's end: reads request lines and answers as the test says.
class FakeDaemon {
  public:
    explicit FakeDaemon(int fd) : fd_(fd) {}

    std::string read_line() {
        for (;;) {
            if (auto line = reader_.next_line()) return *line;
            std::span<char> space = reader_.space();
            ssize_t n = ::read(fd_.get(), space.data(), space.size());
            if (n < 0) return "";
            reader_.commit(std::size_t(n));
        }
    }
    // True when the client has sent bytes that were not asked for yet.
    bool more_pending(int timeout_ms = 20) {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
    }
    void answer(std::string_view bytes) { put(fd_.get(), bytes); }
    void close() { fd_.reset(); }

  private:
    UniqueFd fd_;
    LineReader reader_;
};

// A client over a socketpair with the daemon's part running on its own thread.
// The client goes first when a test ends, so a daemon part still writing or reading sees the
// stream end instead of waiting for ever.
struct Conversation {
    std::jthread daemon;
    std::unique_ptr<Client> client;

    explicit Conversation(std::function<void(FakeDaemon&)> script) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        client = std::make_unique<Client>(UniqueFd(fds[0]));
        daemon = std::jthread([fd = fds[1], script = std::move(script)] {
            FakeDaemon d(fd);
            script(d);
        });
    }
};

Error request_error(Client& client, const Request& request) {
    try {
        client.request(request);
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return Error("none");
}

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

TEST(Client, DaemonClosesWithoutAnswering) {
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        d.close();
    });
    const Error e = request_error(*c.client, request::ListUsers{});
    EXPECT_EQ(e.kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(e.message(), "daemon closed connection");
}

struct BadAnswer {
    std::string bytes;  // sent, then the daemon closes
    std::string message_part;
};

class ClientBadAnswer : public ::testing::TestWithParam<BadAnswer> {};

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

INSTANTIATE_TEST_SUITE_P(
    Answers, ClientBadAnswer,
    ::testing::Values(BadAnswer{"\n", "line 2 column 0"}, BadAnswer{"\r\n", ""},
                      BadAnswer{"{\"type\":\"succ", ""},  // part of an answer, then the end
                      BadAnswer{"{\"type\":\"list_users\"}\n", "unknown variant `list_users`"},
                      BadAnswer{"{\"type\":\"auth_prompt\",\"prompt\":\"P\"}\n", "`echo`"},
                      BadAnswer{"{\"type\":\"success\"}{}\n", "trailing characters"},
                      BadAnswer{"{\"type\":\"error\",\"message\":\"\xff\"}\n",
                                "stream did not contain valid UTF-8"}));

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

TEST(Client, ALastAnswerWithoutNewlineIsRead) {
    Conversation c([](FakeDaemon& d) {
        d.read_line();
        d.answer("{\"type\":\"success\"}");
        d.close();
    });
    EXPECT_EQ(c.client->request(request::Shutdown{}), Response(response::Success{}));
}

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
    Conversation c([](FakeDaemon& d) { d.close(); });
    c.daemon.join();
    const Error e = request_error(*c.client, request::ListUsers{});
    std::signal(SIGPIPE, old);
    EXPECT_EQ(e.kind(), ErrorKind::Os);
    EXPECT_EQ(e.os_error(), EPIPE);
    EXPECT_EQ(e.message(), os_error_text(EPIPE));
}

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
