#include "kelpdm/framing.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelpdm/error.hpp"
#include "kelpdm/secret.hpp"
#include "kelpdm/utf8.hpp"

namespace kelpdm {

namespace {

[[noreturn]] void throw_line_too_long() {
    throw Error(ErrorKind::InvalidData, "message line too long");
}

// Appends without leaving copies of the line behind in freed memory: a request line may
// hold a password.
void append_wiping(std::string& line, const char* data, std::size_t n, std::size_t limit) {
    const std::size_t needed = line.size() + n;
    if (needed > line.capacity()) {
        std::string bigger;
        bigger.reserve(std::min(std::max(needed, 2 * line.capacity()), std::max(needed, limit)));
        bigger.append(line);
        wipe(line);
        line = std::move(bigger);
    }
    line.append(data, n);
}

}  // namespace

void throw_invalid_utf8_line() {
    throw Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
}

LineReader::LineReader(std::size_t max_line) : buffer_(kBufferSize), max_line_(max_line) {}

std::optional<std::string> LineReader::next_line() {
    const char* base = buffer_.data();
    const void* newline = std::memchr(base + start_, '\n', end_ - start_);
    const std::size_t stop =
        newline ? std::size_t(static_cast<const char*>(newline) - base) + 1 : end_;
    const std::size_t n = stop - start_;
    if (skipping_) {
        // The rest of a line that was too long: dropped up to its newline.
        wipe(buffer_.data() + start_, n);
        start_ = stop;
        if (!newline && !eof_) return std::nullopt;
        skipping_ = false;
        return next_line();
    }
    if (line_.size() + n > max_line_) {
        wipe(line_);
        wipe(buffer_.data() + start_, n);
        start_ = stop;
        skipping_ = !newline && !eof_;
        throw_line_too_long();
    }
    append_wiping(line_, base + start_, n, max_line_);
    wipe(buffer_.data() + start_, n);
    start_ = stop;
    if (!newline && !eof_) return std::nullopt;
    // A fresh text for every message; what was collected leaves with it.
    std::string line = std::move(line_);
    line_ = std::string();
    if (!is_utf8(line)) {
        wipe(line);
        throw_invalid_utf8_line();
    }
    return line;
}

std::span<char> LineReader::space() {
    if (start_ < end_ || eof_) return {};
    start_ = end_ = 0;
    return std::span<char>(buffer_.data(), buffer_.size());
}

void LineReader::commit(std::size_t n) {
    if (n == 0) {
        eof_ = true;
    } else {
        end_ += std::min(n, buffer_.size() - end_);
    }
}

namespace {

// write() on a pipe whose reader has gone raises SIGPIPE, and send()'s MSG_NOSIGNAL is not
// available there: block the signal for this thread and take back one that this write caused.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t n) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t written = ::write(fd, data, n);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !already_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return written;
}

}  // namespace

void write_all(int fd, std::string_view data) {
    bool socket = true;
    while (!data.empty()) {
        ssize_t written = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : -1;
        if (written < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket) written = write_without_sigpipe(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw Error::last_os_error();
        }
        if (written == 0) throw Error(ErrorKind::WriteZero, "write zero");
        data.remove_prefix(std::size_t(written));
    }
}

void write_message(int fd, std::string_view json) {
    write_all(fd, json);
    write_all(fd, "\n");
}

}  // namespace kelpdm
