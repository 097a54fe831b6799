/*
 * Tests the Error type and its helpers. The cases cover an OS error's message and kind, and
 * context chains in which each added message becomes outermost while the kind and errno stay those
 * of the innermost. They also check that with_context adds a message only on failure, and they
 * test the multi-line report format and the symbolic errno and signal names.
 */
#include "kelpdm/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include <csignal>

namespace kelpdm {
namespace {

TEST(ErrorTest, OsErrorReadsAsDescriptionAndNumber) {
    Error e = Error::os(ENOENT);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.kind(), ErrorKind::Os);
    EXPECT_EQ(e.os_error(), ENOENT);
}

// Two context calls give a chain of three. Index 0 is the newest message, and it is also what
// message() and what() return.
TEST(ErrorTest, ContextPutsTheNewMessageOutermostAndKeepsKind) {
    Error e = Error::os(EACCES).context("Failed to open").context("Failed to load");
    ASSERT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.message(), "Failed to load");
    EXPECT_STREQ(e.what(), "Failed to load");
    EXPECT_EQ(e.chain()[1], "Failed to open");
    EXPECT_EQ(e.kind(), ErrorKind::Os);
    EXPECT_EQ(e.os_error(), EACCES);
}

// with_context puts its message in front of the chain only when the callable throws. Otherwise it
// returns the callable's value unchanged.
TEST(ErrorTest, WithContextWrapsOnlyOurErrors) {
    try {
        with_context("Failed to spawn Xorg", []() -> int { throw Error("boom"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"Failed to spawn Xorg", "boom"}));
    }
    EXPECT_EQ(with_context("unused", [] { return 7; }), 7);
}

// A single cause is shown indented without a number. Two or more causes are numbered from 0.
TEST(ErrorTest, ReportFormats) {
    struct Case {
        std::vector<std::string> chain;
        std::string report;
    };
    const Case cases[] = {
        {{"only"}, "Error: only\n"},
        {{"outer", "inner"}, "Error: outer\n\nCaused by:\n    inner\n"},
        {{"outer", "middle", "inner"}, "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
    };
    for (const auto& c : cases) {
        Error e(c.chain.back());
        // The chain is built from the innermost message outward, because context puts each new
        // message in front.
        for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = e.context(*it);
        EXPECT_EQ(error_report(e), c.report);
    }
    // Eleven causes: the numbers stay right-aligned in five columns.
    Error many("c10");
    // Wraps c10 in c9 down to c0, then in top, so the causes c0 to c10 are numbered 0 to 10 and
    // the two-digit number sets the alignment.
    for (int i = 9; i >= 0; --i) many = std::move(many).context("c" + std::to_string(i));
    many = std::move(many).context("top");
    EXPECT_NE(error_report(many).find("\n   10: c10\n"), std::string::npos);
}

// An unknown errno falls back to the description text alone, with no name. A real-time signal is
// shown as SIG followed by its number.
TEST(ErrorTest, SymbolicNames) {
    EXPECT_EQ(errno_name_text(EAGAIN), "EAGAIN: Resource temporarily unavailable");
    EXPECT_EQ(errno_name_text(ENOENT), "ENOENT: No such file or directory");
    EXPECT_EQ(errno_name_text(100000), "Unknown error 100000");
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(signal_name(SIGRTMIN + 2), "SIG" + std::to_string(SIGRTMIN + 2));
}

}  // namespace
}  // namespace kelpdm
