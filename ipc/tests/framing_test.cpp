/*
 * Tests the line framing on the daemon socket. LineReader hands out buffer space, takes committed
 * byte counts and returns whole lines, while write_all and write_message write every byte and
 * report failures as Error. The reader is driven either by a blocking read loop over a socketpair
 * or pipe, or by copying chunks in by hand. The cases cover lines kept across reads, lines split
 * over writes, end of stream with and without a final newline, the length limit and recovery after
 * it, UTF-8 checks, and EPIPE reported as an error while SIGPIPE is at its default action.
 */
#include "kelpdm/framing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"

namespace kelpdm {
namespace {

// A connected pair of stream Unix sockets owned by UniqueFd. It aborts if creation fails, because
// no test here can run without it.
struct SocketPair {
    UniqueFd a, b;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// Loops over short writes until every byte is written. A failed ASSERT_GT returns from this helper
// only, not from the test that called it.
void put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0) << std::strerror(errno);
        bytes.remove_prefix(std::size_t(n));
    }
}

// The blocking loop any caller of LineReader runs.
std::string read_line(LineReader& reader, int fd) {
    // Hands out a buffered line first and reads only when none is ready. A read of 0 is committed
    // as end of stream, and after that next_line gives any partial line and then empty strings, as
    // the tests below show.
    for (;;) {
        if (auto line = reader.next_line()) return *line;
        std::span<char> space = reader.space();
        // The reader must offer space whenever it has no line to give, or this loop could never
        // make progress.
        EXPECT_FALSE(space.empty());
        ssize_t n = ::read(fd, space.data(), space.size());
        if (n < 0) throw Error::last_os_error();
        reader.commit(std::size_t(n));
    }
}

// Runs f and returns the kind of the Error it throws, copying the message if asked. Other means
// that nothing was thrown.
ErrorKind kind_of(const std::function<void()>& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const Error& e) {
        if (message) *message = e.message();
        return e.kind();
    }
    return ErrorKind::Other;
}

// A reader fed by hand, chunk by chunk, as an asynchronous caller would.
std::optional<std::string> feed(LineReader& reader, std::string_view chunk) {
    // The check fails if the chunk is bigger than the space the reader offers.
    std::span<char> space = reader.space();
    EXPECT_GE(space.size(), chunk.size());
    std::memcpy(space.data(), chunk.data(), chunk.size());
    reader.commit(chunk.size());
    return reader.next_line();
}

TEST(LineReader, KeepsBytesAfterTheNewlineForTheNextMessage) {
    SocketPair s;
    // Both lines arrive in a single write, so one read takes them both.
    put(s.a.get(), "{\"type\":\"success\"}\n{\"type\":\"error\"}\n");
    LineReader reader;
    EXPECT_EQ(read_line(reader, s.b.get()), "{\"type\":\"success\"}\n");
    // The second line is already here: no read is needed, none is offered.
    EXPECT_TRUE(reader.space().empty());
    EXPECT_EQ(read_line(reader, s.b.get()), "{\"type\":\"error\"}\n");
}

TEST(LineReader, JoinsALineSplitOverSeveralWrites) {
    SocketPair s;
    std::jthread writer([&] {
        for (std::string_view piece : {"{\"ty", "pe\":\"suc", "cess\"}", "\n"}) {
            put(s.a.get(), piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    LineReader reader;
    EXPECT_EQ(read_line(reader, s.b.get()), "{\"type\":\"success\"}\n");
}

// The bytes sent before the close come back as a line with no newline. Every later call gives an
// empty string, and at_end is true.
TEST(LineReader, PartialLineThenEndOfStream) {
    SocketPair s;
    put(s.a.get(), "{\"type\":\"succ");
    s.a.reset();
    LineReader reader;
    EXPECT_EQ(read_line(reader, s.b.get()), "{\"type\":\"succ");
    EXPECT_EQ(read_line(reader, s.b.get()), "");
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(read_line(reader, s.b.get()), "");
}

TEST(LineReader, LastLineWithoutNewlineThenEndOfStream) {
    SocketPair s;
    put(s.a.get(), "a\n{\"type\":\"success\"}");
    s.a.reset();
    LineReader reader;
    EXPECT_EQ(read_line(reader, s.b.get()), "a\n");
    EXPECT_EQ(read_line(reader, s.b.get()), "{\"type\":\"success\"}");
    EXPECT_EQ(read_line(reader, s.b.get()), "");
}

TEST(LineReader, EndOfStreamWithNothingRead) {
    SocketPair s;
    s.a.reset();
    LineReader reader;
    EXPECT_EQ(read_line(reader, s.b.get()), "");
}

TEST(LineReader, KeepsTheCarriageReturn) {
    SocketPair s;
    put(s.a.get(), "x\r\n");
    LineReader reader;
    EXPECT_EQ(read_line(reader, s.b.get()), "x\r\n");
}

// Each line is more than three buffers long, so the reader must gather it across many reads of at
// most kBufferSize bytes.
TEST(LineReader, LinesLongerThanTheBuffer) {
    SocketPair s;
    const std::string big(3 * LineReader::kBufferSize + 17, 'x');
    std::jthread writer([&] { put(s.a.get(), big + "\n" + big + "\nend\n"); });
    LineReader reader;
    EXPECT_EQ(read_line(reader, s.b.get()), big + "\n");
    EXPECT_EQ(read_line(reader, s.b.get()), big + "\n");
    EXPECT_EQ(read_line(reader, s.b.get()), "end\n");
}

TEST(LineReader, OffersItsWholeBufferOnce) {
    LineReader reader;
    EXPECT_EQ(reader.space().size(), LineReader::kBufferSize);
}

// The limit counts the newline. 19999 a's plus a newline make 20000 bytes and are accepted, while
// 20000 b's plus a newline are refused. The 100000 c's give one error, and reading resumes at the
// next line.
TEST(LineReader, RefusesALineLongerThanItsMaximumAndRecovers) {
    SocketPair s;
    const std::size_t max = 20000;
    std::jthread writer([&] {
        put(s.a.get(), std::string(max - 1, 'a') + "\n");  // exactly the maximum
        put(s.a.get(), std::string(max, 'b') + "\n");      // one byte more
        put(s.a.get(), std::string(5 * max, 'c') + "\n");  // far more, over many fills
        put(s.a.get(), "after\n");
    });
    LineReader reader(max);
    EXPECT_EQ(read_line(reader, s.b.get()).size(), max);
    std::string message;
    EXPECT_EQ(kind_of([&] { read_line(reader, s.b.get()); }, &message), ErrorKind::InvalidData);
    EXPECT_EQ(message, "message line too long");
    EXPECT_EQ(kind_of([&] { read_line(reader, s.b.get()); }), ErrorKind::InvalidData);
    EXPECT_EQ(read_line(reader, s.b.get()), "after\n");
}

// With a limit of 10, ten bytes without a newline are held, and the eleventh byte raises
// InvalidData. Committing 0 then marks end of stream, and next_line returns an empty string.
TEST(LineReader, ALineTooLongAtTheEndOfTheStream) {
    LineReader reader(10);
    EXPECT_EQ(feed(reader, "0123456789"), std::nullopt);
    EXPECT_EQ(kind_of([&] { feed(reader, "x"); }), ErrorKind::InvalidData);
    reader.commit(0);
    EXPECT_EQ(reader.next_line(), "");
}

// A request may be a full buffer long, and responses may be longer than requests.
TEST(LineReader, DocumentedLimitsHoldTheLargestRecords) {
    EXPECT_GE(kMaxRequestLine, LineReader::kBufferSize);
    EXPECT_GT(kMaxResponseLine, kMaxRequestLine);
}

// The bad line is thrown away along with its error, so the line after it can still be read.
TEST(LineReader, InvalidUtf8IsInvalidDataAndConsumed) {
    LineReader reader;
    std::string message;
    EXPECT_EQ(kind_of([&] { feed(reader, "{\"a\":\"\xff\"}\nok\n"); }, &message),
              ErrorKind::InvalidData);
    EXPECT_EQ(message, "stream did not contain valid UTF-8");
    EXPECT_EQ(reader.next_line(), "ok\n");
}

// A lone lead byte at end of stream is an incomplete character. It is reported once, and the
// reader then gives empty strings.
TEST(LineReader, InvalidUtf8InALastLineWithoutNewline) {
    LineReader reader;
    EXPECT_EQ(feed(reader, "\xc3"), std::nullopt);
    reader.commit(0);
    EXPECT_EQ(kind_of([&] { reader.next_line(); }), ErrorKind::InvalidData);
    EXPECT_EQ(reader.next_line(), "");
}

// A two-byte character split across two chunks is accepted once both halves are in the buffer.
TEST(LineReader, ACharacterSplitBetweenTwoReadsIsValid) {
    LineReader reader;
    EXPECT_EQ(feed(reader, "caf\xc3"), std::nullopt);
    EXPECT_EQ(feed(reader, "\xa9\n"), "caf\xc3\xa9\n");
}

// write_message adds exactly one newline. After the writer closes, the next read gives an empty
// string.
TEST(WriteMessage, WritesTheTextThenOneNewline) {
    SocketPair s;
    write_message(s.a.get(), R"({"type":"shutdown"})");
    s.a.reset();
    LineReader reader;
    EXPECT_EQ(read_line(reader, s.b.get()), "{\"type\":\"shutdown\"}\n");
    EXPECT_EQ(read_line(reader, s.b.get()), "");
}

// 4 MiB is more than the socket buffer holds, so write_all must keep writing while the reader
// thread drains the other end.
TEST(WriteAll, DeliversMoreThanTheSocketBufferHolds) {
    SocketPair s;
    const std::string big(4 << 20, 'z');
    std::string received;
    std::jthread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(s.b.get(), buf, sizeof buf)) > 0) received.append(buf, std::size_t(n));
    });
    write_all(s.a.get(), big);
    s.a.reset();
    reader.join();
    EXPECT_EQ(received, big);
}

// SIGPIPE at its default action would end the test binary: reaching the checks is the test.
class DefaultSigpipe : public ::testing::Test {
  protected:
    // Saves the current SIGPIPE handler and sets the default action. TearDown puts the saved
    // handler back.
    void SetUp() override { old_ = std::signal(SIGPIPE, SIG_DFL); }
    void TearDown() override { std::signal(SIGPIPE, old_); }

    // Reports whether a SIGPIPE is pending, which would show that a write raised one.
    static bool sigpipe_pending() {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

  private:
    void (*old_)(int) = nullptr;
};

// Writing to a socket whose peer has closed must throw an Os error with EPIPE and leave no SIGPIPE
// pending.
TEST_F(DefaultSigpipe, SocketWhosePeerHasGoneIsBrokenPipe) {
    SocketPair s;
    s.b.reset();
    try {
        write_message(s.a.get(), "{}");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Os);
        EXPECT_EQ(e.os_error(), EPIPE);
        EXPECT_EQ(e.message(), os_error_text(EPIPE));
    }
    EXPECT_FALSE(sigpipe_pending());
}

// The same check on a pipe whose read end is closed.
TEST_F(DefaultSigpipe, PipeWhoseReaderHasGoneIsBrokenPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    read_end.reset();
    try {
        write_all(write_end.get(), "x");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.os_error(), EPIPE);
    }
    EXPECT_FALSE(sigpipe_pending());
}

// write_message and LineReader work on a pipe as well as on a socket.
TEST(WriteAll, WorksOnDescriptorsThatAreNotSockets) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    write_message(write_end.get(), "abc");
    write_end.reset();
    LineReader reader;
    EXPECT_EQ(read_line(reader, read_end.get()), "abc\n");
}

// /dev/full fails writes with ENOSPC, and a descriptor of -1 also gives an Os error.
TEST(WriteAll, ReportsTheSystemError) {
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    try {
        write_all(full.get(), "x");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Os);
        EXPECT_EQ(e.os_error(), ENOSPC);
    }
    EXPECT_EQ(kind_of([] { write_all(-1, "x"); }), ErrorKind::Os);
}

// With nothing to write, even an invalid descriptor does not throw.
TEST(WriteAll, NothingToWriteWritesNothing) {
    EXPECT_NO_THROW(write_all(-1, ""));
}

}  // namespace
}  // namespace kelpdm
