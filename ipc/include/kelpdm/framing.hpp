// One message per line: the per-connection buffered line reader and the two-write message
// writer, shared by the greeter's blocking client and the daemon's asynchronous connection.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpdm {

// The longest line a reader accepts, newline included. A longer line is an error of kind
// InvalidData ("message line too long"), handled like any line that cannot be read, and the
// reader never holds more than this. Requests are a few hundred bytes; answers carry the user
// and session lists, about 150 bytes an account, so 32 MiB leaves room for 200000 accounts.
inline constexpr std::size_t kMaxRequestLine = 1u << 20;    // 1 MiB
inline constexpr std::size_t kMaxResponseLine = 32u << 20;  // 32 MiB

// The buffered reader of one connection, independent of how bytes arrive: fill `space()`,
// `commit()` what was read (0 for end of stream), and take lines with `next_line()`. Bytes
// after a newline stay for the next message.
class LineReader {
  public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit LineReader(std::size_t max_line = kMaxRequestLine);

    // A complete line (newline included, or the rest of the stream at its end), or nullopt
    // when more bytes are needed. Once the stream has ended with nothing pending, returns an
    // empty string: end of stream. Throws Error(InvalidData) for a line that is not UTF-8
    // (the line is consumed) or that grows past the maximum (the rest of that line, up to
    // its newline, is then dropped as it arrives). Bytes the reader has handed out or
    // dropped are wiped from its buffer: request lines carry passwords.
    std::optional<std::string> next_line();

    // Where the next read goes; empty while a line can be taken without reading.
    std::span<char> space();
    // `n` bytes were read into space(); 0 means the stream has ended.
    void commit(std::size_t n);

    bool at_end() const noexcept { return eof_; }

  private:
    std::vector<char> buffer_;  // kBufferSize bytes, allocated once
    std::size_t start_ = 0;     // first unconsumed byte
    std::size_t end_ = 0;       // one past the last filled byte
    std::string line_;          // the line being collected across buffer fills
    std::size_t max_line_;
    bool eof_ = false;
    bool skipping_ = false;  // dropping the rest of a line that was too long
};

// A line that is not valid UTF-8 is this error.
[[noreturn]] void throw_invalid_utf8_line();

// Writes all of `data` to the blocking descriptor `fd` (retrying partial writes and EINTR);
// throws Error: the system error, or kind WriteZero for a write that took nothing. Never
// raises SIGPIPE.
void write_all(int fd, std::string_view data);

// The message writer's two writes: the JSON text, then "\n".
void write_message(int fd, std::string_view json);

}  // namespace kelpdm
