/*
 * Tests the daemon's IPC layer on real Unix sockets. A Server is bound to a path inside a
 * temporary directory and given a lookup for the greeter's user id. Its accept skips peers it
 * refuses and logs those refusals at a limited rate. Each ClientConnection reads one JSON request
 * per line and writes one compact JSON response per line. Server tests drive accept and recv on an
 * asio io_context through run, while clients connect from other threads or from forked children
 * that have taken the nobody identity; ConnectionTest skips the server and wraps one end of a
 * socketpair directly.
 */
#include "ipc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>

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

// The user id that forked clients switch to; the refusal logs are matched against its number,
// uid=65534.
constexpr uid_t kNobody = 65534;

// Each test gets its own temporary directory and io_context; the socket's run/ parent does not
// exist yet, so bind has to create it.
class ServerTest : public ::testing::Test {
  protected:
    std::filesystem::path socket_path() const { return dir_.path() / "run" / "kelpdm.sock"; }
    // By default the lookup finds no greeter account, which leaves root as the only admitted peer.
    Server bind(GreeterUidLookup lookup = [] { return std::nullopt; }) {
        return Server::bind(io_.get_executor(), socket_path(), std::move(lookup));
    }

    TempDir dir_;
    asio::io_context io_;
};

TEST_F(ServerTest, ReplacesAStaleFileWithASocketOfMode0666UnderAnyUmask) {
    std::filesystem::create_directories(socket_path().parent_path());
    // A regular file left at the socket path, which bind has to replace with the socket.
    std::ofstream(socket_path()) << "left over";
    // Under umask 077 a socket created by umask alone would come out 0600, so a result of 0666
    // shows that bind sets the mode itself; the old umask is restored so later tests are not
    // affected.
    const mode_t old = ::umask(077);
    Server server = bind();
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(ServerTest, CreatesMissingParentDirectories) {
    const auto deep = dir_.path() / "a" / "b" / "kelpdm.sock";
    Server server = Server::bind(io_.get_executor(), deep, [] { return std::nullopt; });
    EXPECT_TRUE(std::filesystem::exists(deep));
}

TEST_F(ServerTest, ADirectoryAtThePathIsTheSystemError) {
    std::filesystem::create_directories(socket_path());
    try {
        bind();
        FAIL() << "bind succeeded";
    } catch (const kelpdm::Error& e) {
        // The OS text for EISDIR with a chain of one: bind adds no context of its own to this
        // failure.
        EXPECT_EQ(e.message(), kelpdm::os_error_text(EISDIR));
        EXPECT_EQ(e.chain().size(), 1u);
    }
}

TEST_F(ServerTest, TheSocketFileStaysWhenTheServerGoes) {
    { Server server = bind(); }
    EXPECT_TRUE(std::filesystem::exists(socket_path()));
    EXPECT_FALSE(connect_to(socket_path()));
}

TEST_F(ServerTest, LogsWhereItListens) {
    LogCapture logs;
    Server server = bind();
    EXPECT_THAT(logs.text(), HasSubstr("kelpdmd::ipc: IPC server listening on " +
                                       socket_path().string() + "\n"));
}

// The accepted connection's descriptor: a socket of this process that is not listening and
// whose local name is the server's path.
int find_accepted(const std::filesystem::path& path) {
    // Descriptors that are closed or are not sockets fail getsockopt and are skipped. The
    // listening socket has the same name but SO_ACCEPTCONN set, and the client end from connect_to
    // is unbound, so its local name never matches the path.
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) continue;
        sockaddr_un addr{};
        socklen_t addr_length = sizeof addr;
        if (listening || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_length) != 0) {
            continue;
        }
        if (addr.sun_family == AF_UNIX && path == addr.sun_path) return fd;
    }
    return -1;
}

TEST_F(ServerTest, AcceptedSocketsAreCloseOnExecAndNonBlocking) {
    Server server = bind();
    auto client = connect_to(socket_path());
    ASSERT_TRUE(client);
    int flags = -1, status = -1;
    // The descriptor is inspected inside the coroutine, while the accepted connection still holds
    // it open.
    run(io_, [&]() -> asio::awaitable<void> {
        ClientConnection connection = co_await server.accept();
        const int fd = find_accepted(socket_path());
        flags = ::fcntl(fd, F_GETFD);
        status = ::fcntl(fd, F_GETFL);
    }());
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_TRUE(status & O_NONBLOCK);
}

// Whether the peer closed without sending a byte; no allocation, as it runs in a forked child.
bool closed_unanswered(int fd) {
    char buf[256];
    ssize_t n;
    // Retries reads cut short by a signal; any other result ends the loop, and zero (end of file)
    // or an error means nothing was answered.
    while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    return n <= 0;
}

// Runs `body` in a child process under user id `uid` and returns its exit status.
template <class F>
int as_user(uid_t uid, F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // setgid comes first because it fails once setuid has given up root. Exit 100 marks a
        // failed identity change, and 200 a child that did not exit normally.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class PeerCheckTest : public ServerTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
        // The child connects as nobody; the directory must let it reach the socket.
        ::chmod(dir_.path().c_str(), 0755);
    }
};

TEST_F(PeerCheckTest, AnotherUserIsClosedUnreadAndTheNextClientIsServed) {
    LogCapture logs;
    // A greeter id of 1234 makes the nobody client neither root nor the greeter, so it is refused.
    Server server = bind([] { return std::optional<uid_t>(1234); });
    int queued[2];
    // The nobody child writes to this pipe after sending its line, so the refused connection is
    // queued before root connects, and the single accept has to pass over it.
    ASSERT_EQ(::pipe2(queued, O_CLOEXEC), 0);
    kelpdm::UniqueFd queued_read(queued[0]), queued_write(queued[1]);
    int child = -1;
    // Exit 0: the connection was closed without an answer; 1: something came back.
    std::thread nobody([&] {
        child = as_user(kNobody, [&] {
            auto fd = connect_to(socket_path());
            if (!fd) return 2;
            send_text(fd.get(), "{\"type\":\"list_users\"}\n");
            if (::write(queued_write.get(), "q", 1) != 1) return 3;
            return closed_unanswered(fd.get()) ? 0 : 1;
        });
    });
    char byte;
    ASSERT_EQ(::read(queued_read.get(), &byte, 1), 1);
    auto root = connect_to(socket_path());
    send_text(root.get(), "{\"type\":\"create_session\",\"username\":\"root-client\"}\n");

    // A single accept yields root's connection, so the refusal of the nobody peer happened inside
    // accept.
    const auto request = run(io_, [&]() -> asio::awaitable<std::optional<kelpdm::Request>> {
        ClientConnection connection = co_await server.accept();
        co_return co_await connection.recv();
    }());
    nobody.join();
    EXPECT_EQ(request, kelpdm::Request(kelpdm::request::CreateSession{"root-client"}));
    EXPECT_EQ(child, 0);
    EXPECT_THAT(logs.text(), HasSubstr("WARN kelpdmd::ipc: Refused connection"));
    EXPECT_THAT(logs.text(), HasSubstr("uid=65534"));
    // The refused peer's list_users line is never read, so no request from it can appear in the
    // log.
    EXPECT_THAT(logs.text(), Not(HasSubstr("ListUsers")));
}

TEST_F(PeerCheckTest, WithoutTheGreeterAccountOnlyRootIsAdmitted) {
    Server server = bind([] { return std::nullopt; });
    int child = -1;
    std::thread nobody([&] {
        child = as_user(kNobody, [&] {
            auto fd = connect_to(socket_path());
            send_text(fd.get(), "{\"type\":\"list_users\"}\n");
            return closed_unanswered(fd.get()) ? 0 : 1;
        });
    });
    // Accept until the refused child has seen its connection closed; then a root client.
    std::thread root([&] {
        nobody.join();
        auto fd = connect_to(socket_path());
        send_text(fd.get(), "{\"type\":\"cancel_session\"}\n");
    });
    const auto request = run(io_, [&]() -> asio::awaitable<std::optional<kelpdm::Request>> {
        ClientConnection connection = co_await server.accept();
        co_return co_await connection.recv();
    }());
    root.join();
    EXPECT_EQ(child, 0);
    EXPECT_EQ(request, kelpdm::Request(kelpdm::request::CancelSession{}));
}

TEST_F(PeerCheckTest, TheGreeterAccountIsAdmittedAndLookedUpAtEveryAccept) {
    int lookups = 0;
    // Counts lookups: one accepted connection must cause exactly one call.
    Server server = bind([&] {
        ++lookups;
        return std::optional<uid_t>(kNobody);
    });
    int child = -1;
    std::thread nobody([&] {
        child = as_user(kNobody, [this] {
            auto fd = connect_to(socket_path());
            send_text(fd.get(), "{\"type\":\"cancel_session\"}\n");
            // An admitted client gets the success line back rather than a closed connection.
            return read_line(fd.get()) == "{\"type\":\"success\"}" ? 0 : 1;
        });
    });
    run(io_, [&]() -> asio::awaitable<void> {
        ClientConnection connection = co_await server.accept();
        auto request = co_await connection.recv();
        EXPECT_TRUE(request && std::holds_alternative<kelpdm::request::CancelSession>(*request));
        co_await connection.send(kelpdm::response::Success{});
    }());
    nobody.join();
    EXPECT_EQ(child, 0);
    EXPECT_EQ(lookups, 1);
}

// Whether the server closed a connection made to it; no allocation, as it runs in a forked
// child.
bool refused_once(const std::filesystem::path& path) {
    // A failed connect counts as not refused, so the flood child exits 1.
    auto fd = connect_to(path);
    return fd && closed_unanswered(fd.get());
}

// A flood of refused peers writes one line, then one line per interval with the number
// refused since the last one.
TEST_F(PeerCheckTest, RefusedPeersAreLoggedOnceThenOncePerIntervalWithTheirNumber) {
    // Sixty refusals fall within the first 1.5 s interval, and the late one comes 200 ms after it
    // ends. The first refusal writes a line without a count and the next 59 are silent; the late
    // refusal, the 60th since the last line, writes the second line with refused=60.
    constexpr int kFlood = 60;
    constexpr auto kInterval = std::chrono::milliseconds(1500);
    LogCapture logs;
    Server server = Server::bind(
        io_.get_executor(), socket_path(), [] { return std::optional<uid_t>(1234); }, kInterval);
    int flood = -1, late = -1;
    std::thread peers([&] {
        flood = as_user(kNobody, [&] {
            for (int k = 0; k < kFlood; ++k) {
                if (!refused_once(socket_path())) return 1;
            }
            return 0;
        });
        std::this_thread::sleep_for(kInterval + std::chrono::milliseconds(200));
        late = as_user(kNobody, [&] { return refused_once(socket_path()) ? 0 : 1; });
        // Root's cancel_session lets the accept loop return; read_all then waits until the server
        // closes that connection.
        auto root = connect_to(socket_path());
        send_text(root.get(), "{\"type\":\"cancel_session\"}\n");
        read_all(root.get());
    });
    run(io_, [&]() -> asio::awaitable<void> {
        ClientConnection connection = co_await server.accept();
        co_await connection.recv();
    }());
    peers.join();
    EXPECT_EQ(flood, 0);
    EXPECT_EQ(late, 0);
    std::vector<std::string> lines;
    std::istringstream text(logs.text());
    for (std::string line; std::getline(text, line);) {
        if (line.find("Refused connection") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u) << logs.text();
    EXPECT_THAT(lines[0], HasSubstr("WARN kelpdmd::ipc: Refused connection from unauthorized "
                                    "peer uid=65534"));
    EXPECT_THAT(lines[0], Not(HasSubstr("refused=")));
    EXPECT_THAT(lines[1], HasSubstr("Refused connection from unauthorized peer uid=65534 refused=" +
                                    std::to_string(kFlood)));
}

// lookup_greeter_uid must agree with getpwnam, whether or not the account exists.
TEST(GreeterUidLookup, FindsNoAccountThatIsNotThere) {
    // The build host has no "kelpdm" account unless the package is installed; either answer
    // must agree with the password database.
    const passwd* entry = ::getpwnam("kelpdm");
    const auto uid = lookup_greeter_uid();
    if (entry == nullptr) {
        EXPECT_EQ(uid, std::nullopt);
    } else {
        EXPECT_EQ(uid, entry->pw_uid);
    }
}

// A connection over one end of a socketpair; the test holds the other end.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        // The test keeps fds[0] as the peer; fds[1] is handed to the asio socket that the
        // ClientConnection is built on.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = kelpdm::UniqueFd(fds[0]);
        asio::local::stream_protocol::socket stream(io_);
        stream.assign(asio::local::stream_protocol(), fds[1]);
        connection_.emplace(std::move(stream));
    }

    // Each call runs io_ until that one awaitable completes, so every test runs on a single
    // thread.
    std::optional<kelpdm::Request> recv() { return run(io_, connection_->recv()); }
    // If no exception is thrown, a sentinel error is returned, so BadLineTest can tell a failure
    // from a success by its message.
    kelpdm::Error recv_error() {
        try {
            recv();
        } catch (const kelpdm::Error& e) {
            return e;
        }
        return kelpdm::Error("recv succeeded");
    }
    void send(const kelpdm::Response& response) { run(io_, connection_->send(response)); }

    asio::io_context io_;
    kelpdm::UniqueFd peer_;
    std::optional<ClientConnection> connection_;
};

TEST_F(ConnectionTest, ReadsOneRequestPerLineAndThenTheEndOfInput) {
    send_text(peer_.get(),
              "{\"type\":\"list_users\"}\n{\"username\":\"bob\",\"type\":\"create_session\"}\n");
    ::shutdown(peer_.get(), SHUT_WR);
    EXPECT_EQ(recv(), kelpdm::Request(kelpdm::request::ListUsers{}));
    EXPECT_EQ(recv(), kelpdm::Request(kelpdm::request::CreateSession{"bob"}));
    EXPECT_EQ(recv(), std::nullopt);
}

TEST_F(ConnectionTest, ALastLineWithoutNewlineIsStillRead) {
    send_text(peer_.get(), "{\"type\":\"reboot\"}");
    ::shutdown(peer_.get(), SHUT_WR);
    EXPECT_EQ(recv(), kelpdm::Request(kelpdm::request::Reboot{}));
    EXPECT_EQ(recv(), std::nullopt);
}

TEST_F(ConnectionTest, AClientThatSendsNothingIsTheEndOfInput) {
    peer_.reset();
    EXPECT_EQ(recv(), std::nullopt);
}

TEST_F(ConnectionTest, ALineLongerThanTheBufferIsReadWhole) {
    // 20000 bytes, more than a single buffer holds, so the line has to be gathered across several
    // reads.
    const std::string name(20000, 'n');
    send_text(peer_.get(), "{\"type\":\"create_session\",\"username\":\"" + name + "\"}\n");
    EXPECT_EQ(recv(), kelpdm::Request(kelpdm::request::CreateSession{name}));
}

struct BadLine {
    const char* name;
    std::string line;
};

class BadLineTest : public ConnectionTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadLineTest, IsAnError) {
    send_text(peer_.get(), GetParam().line);
    const kelpdm::Error error = recv_error();
    EXPECT_NE(error.message(), "recv succeeded");
}

// Each bad line names its own test case through the lambda; each one fails to parse even though it
// is a complete line.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadLineTest,
    ::testing::Values(BadLine{"empty", "\n"}, BadLine{"unknown_tag", "{\"type\":\"hello\"}\n"},
                      BadLine{"two_objects", "{\"type\":\"reboot\"}{\"type\":\"reboot\"}\n"},
                      BadLine{"bare_string", "\"reboot\"\n"},
                      BadLine{"invalid_utf8",
                              "{\"type\":\"create_session\",\"username\":\"\xff\"}\n"},
                      BadLine{"missing_field", "{\"type\":\"authenticate\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ALineBeyondTheLimitFailsWithoutWaitingForItsEnd) {
    // No newline ever comes: the reader gives up at the limit instead of growing.
    std::thread writer([fd = peer_.get()] {
        send_text(fd, "{\"type\":\"create_session\",\"username\":\"");
        send_text(fd, std::string(kelpdm::kMaxRequestLine + 4096, 'x'));
    });
    const kelpdm::Error error = recv_error();
    EXPECT_EQ(error.kind(), kelpdm::ErrorKind::InvalidData);
    // Closing the connection makes the blocked writes fail, so the writer thread ends and can be
    // joined.
    connection_.reset();  // the writer sees the connection close
    writer.join();
}

TEST_F(ConnectionTest, TheReceivedRequestIsLoggedWithoutItsPassword) {
    LogCapture logs;
    send_text(peer_.get(), "{\"type\":\"authenticate\",\"response\":\"hunter2\"}\n");
    recv();
    // The response field of an authenticate request is logged as [REDACTED], and the actual
    // password appears nowhere.
    EXPECT_THAT(logs.text(), HasSubstr("DEBUG kelpdmd::ipc: Received request request="
                                       "Authenticate { response: \"[REDACTED]\" }"));
    EXPECT_THAT(logs.text(), Not(HasSubstr("hunter2")));
}

TEST_F(ConnectionTest, SendsCompactJsonAndANewline) {
    LogCapture logs;
    send(kelpdm::response::AuthPrompt{"Password:", false});
    // The compact form has no spaces, and the fields come in the order shown.
    EXPECT_EQ(read_line(peer_.get()),
              "{\"type\":\"auth_prompt\",\"prompt\":\"Password:\",\"echo\":false}");
    EXPECT_THAT(logs.text(), HasSubstr("DEBUG kelpdmd::ipc: Sent response response="));
}

TEST_F(ConnectionTest, WritingToAPeerThatHasGoneIsAnErrorNotASignal) {
    // With the peer closed, the send fails with EPIPE as an error instead of a SIGPIPE ending the
    // test process.
    peer_.reset();
    try {
        send(kelpdm::response::Success{});
        FAIL() << "send succeeded";
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.os_error(), EPIPE);
    }
}

TEST_F(ConnectionTest, DroppingTheConnectionClosesIt) {
    connection_.reset();
    // Dropping the connection closes its end, so the peer reads end of file with no data.
    EXPECT_EQ(read_all(peer_.get()), "");
}

}  // namespace
}  // namespace kelpdmd
