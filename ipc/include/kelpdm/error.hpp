// The one error type of kelpdm: a message with the chain of causes below it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpdm {

// What kind of failure an error is, where the caller needs to tell them apart.
// `Os` errors carry the errno value as well.
enum class ErrorKind {
    Other,
    Os,             // a system call failed; see Error::os_error()
    InvalidData,    // bytes that are not what they should be (bad UTF-8, bad message)
    InvalidInput,   // a caller's argument is unusable
    UnexpectedEof,  // the stream ended before what was expected
    WriteZero,      // a write took no bytes
    Protocol,       // a message line that is not a valid record
};

class Error : public std::exception {
  public:
    explicit Error(std::string message) : Error(ErrorKind::Other, std::move(message)) {}
    Error(ErrorKind kind, std::string message);

    // A system error: the C library's description, then " (os error N)".
    static Error os(int errnum);
    // The same for the current errno.
    static Error last_os_error();

    // A new error whose outermost message is `message`, with this error as its cause.
    // The kind of the wrapped error is kept so callers can still tell what failed.
    Error context(std::string message) const&;
    Error context(std::string message) &&;

    // The outermost message (what log fields and replies show).
    const std::string& message() const noexcept { return chain_.front(); }
    // Outermost first.
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    ErrorKind kind() const noexcept { return kind_; }
    // errno of an Os error, else 0.
    int os_error() const noexcept { return errno_; }

    const char* what() const noexcept override { return chain_.front().c_str(); }

  private:
    ErrorKind kind_;
    int errno_ = 0;
    std::vector<std::string> chain_;
};

// The description of a system error as shown under a message: "No such file or directory (os
// error 2)".
std::string os_error_text(int errnum);

// A system error by its symbolic name, as messages about process control show it: "EAGAIN:
// Resource temporarily unavailable". Needs no locale, so a forked child may build it.
std::string errno_name_text(int errnum);

// A signal's name: "SIGKILL" ("SIG34" for one without a name).
std::string signal_name(int sig);

// Runs `f`; an Error escaping from it is wrapped with `message` as its new outermost message.
template <class F>
decltype(auto) with_context(std::string_view message, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (Error& e) {
        throw std::move(e).context(std::string(message));
    }
}

// The report an entry point prints before exiting with status 1: "Error: " and the
// outermost message; with causes, an empty line, "Caused by:" and the causes, innermost last
// (one cause indented by four blanks, several numbered from 0 in five columns). Ends with a
// newline.
std::string error_report(const Error& error);

}  // namespace kelpdm
