/*
 * Error keeps a kind and a chain of messages with the outermost context first. context() prepends
 * a message, either to a copy or in place on an rvalue. The helpers turn errno values and signal
 * numbers into text, and error_report() prints the chain with its causes.
 */
#include "kelpdm/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kelpdm {

Error::Error(ErrorKind kind, std::string message) : kind_(kind), chain_{std::move(message)} {}

Error Error::os(int errnum) {
    Error e(ErrorKind::Os, os_error_text(errnum));
    e.errno_ = errnum;
    return e;
}

Error Error::last_os_error() {
    return os(errno);
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
    // Inserting at the front keeps the newest context as chain_.front(), which error_report()
    // prints as the headline.
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

std::string os_error_text(int errnum) {
    char buf[256];
    // The GNU variant may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string errno_name_text(int errnum) {
    const char* name = strerrorname_np(errnum);
    const char* description = strerrordesc_np(errnum);
    // Only the name is checked; for an unknown errno the result is "Unknown error N".
    if (!name) return fmt::format("Unknown error {}", errnum);
    return fmt::format("{}: {}", name, description);
}

std::string signal_name(int sig) {
    const char* name = sigabbrev_np(sig);
    return name ? fmt::format("SIG{}", name) : fmt::format("SIG{}", sig);
}

std::string error_report(const Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: " + chain.front() + "\n";
    // A single cause is printed without a number. With more, each is numbered from 0 and
    // right-aligned in five columns, e.g. "    0: first cause".
    if (chain.size() == 2) {
        out += "\nCaused by:\n    " + chain[1] + "\n";
    } else if (chain.size() > 2) {
        out += "\nCaused by:\n";
        for (std::size_t i = 1; i < chain.size(); ++i) {
            out += fmt::format("{:>5}: {}\n", i - 1, chain[i]);
        }
    }
    return out;
}

}  // namespace kelpdm
