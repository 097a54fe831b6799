/*
 * Tests logging and the helpers around it. format_line builds one line from a timestamp, a padded
 * level, a target, a message and key=value fields, escaping control characters from outside text.
 * Filter comes from directives or from the environment. log::init and set_output change global
 * logger state, so the logger test puts both back at its end. The file also tests the logform
 * renderers for quoted strings, optionals, lists, records and floats, as well as Secret and wipe.
 */
#include "kelpdm/log.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kelpdm/logform.hpp"
#include "kelpdm/secret.hpp"

namespace kelpdm {
namespace {

using log::Filter;
using log::Level;

// 2026-12-16T03:22:19.000042Z
constexpr long long kTime = 1797391339LL * 1000000 + 42;

// The level is right-aligned in five columns. Fields follow the message as key=value pairs
// separated by spaces, with strings shown bare and booleans as true or false.
TEST(LogLineTest, PlainFormat) {
    EXPECT_EQ(log::format_line(kTime, Level::Info, "kelpdmd", "Starting X server",
                               {{"display", ":0"}, {"vt", 1}}, false),
              "2026-12-16T03:22:19.000042Z  INFO kelpdmd: Starting X server display=:0 vt=1\n");
    EXPECT_EQ(log::format_line(kTime, Level::Error, "kelpdmd::ipc", "x", {}, false),
              "2026-12-16T03:22:19.000042Z ERROR kelpdmd::ipc: x\n");
    EXPECT_EQ(log::format_line(kTime, Level::Warn, "t", "w", {{"ok", true}}, false),
              "2026-12-16T03:22:19.000042Z  WARN t: w ok=true\n");
}

// Colour adds escape codes only around the level; the message text and the final newline stay as
// they are.
TEST(LogLineTest, ColourWrapsLevelAndKeepsText) {
    std::string line = log::format_line(kTime, Level::Debug, "kelpdmd", "m", {{"a", "b"}}, true);
    EXPECT_NE(line.find("\x1b[34mDEBUG\x1b[0m"), std::string::npos);
    EXPECT_NE(line.find(" m "), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
}

// Text from outside (a user name, a module's message, a path) is written into a message or a
// field: its control characters are escaped, so it can never end the line and start another,
// nor reach a terminal that shows the log; plain text stays exactly as it is.
TEST(LogLineTest, ControlCharactersOfOutsideTextAreEscaped) {
    // The forged text tries to add a whole second log line. After escaping, its newline shows as
    // \n, so it stays inside one line.
    const std::string forged =
        "x\n2026-12-16T03:22:19.000042Z  INFO kelpdmd::auth: Authentication succeeded "
        "username=root";
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {forged,
         "x\\n2026-12-16T03:22:19.000042Z  INFO kelpdmd::auth: Authentication succeeded "
         "username=root"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("a\0b", 3), "a\\0b"},
        {"\x1b[2J\x07", "\\u{1b}[2J\\u{7}"},
        {"del\x7f", "del\\u{7f}"},
        {"\xc2\x85next\xc2\x9b", "\\u{85}next\\u{9b}"},  // C1 controls as UTF-8
        {"\x9b[31m\xff", "\\x9B[31m\\xFF"},              // bytes that are not UTF-8
        {"é ü \"q\" back\\slash ~ {}", "é ü \"q\" back\\slash ~ {}"},
        {"[\"a b\", \"c\\\"d\"]", "[\"a b\", \"c\\\"d\"]"},  // a log form keeps its escapes
        {"", ""},
    };
    const std::string head = "2026-12-16T03:22:19.000042Z  INFO kelpdmd: ";
    for (const auto& c : cases) {
        const std::string line =
            log::format_line(kTime, Level::Info, "kelpdmd", "Processing session start: " + c.text,
                             {{"username", c.text}}, false);
        EXPECT_EQ(line,
                  head + "Processing session start: " + c.shown + " username=" + c.shown + "\n")
            << c.shown;
        // In colour the line must also hold a single newline and no raw escape sequence from the
        // text.
        const std::string coloured =
            log::format_line(kTime, Level::Info, "kelpdmd", c.text, {{"username", c.text}}, true);
        EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\n'), 1) << c.shown;
        EXPECT_EQ(coloured.find("\x1b[2J"), std::string::npos) << c.shown;
        EXPECT_NE(coloured.find(c.shown), std::string::npos) << c.shown;
    }
}

// Directives are separated by commas. A bare level sets the default, and target=level covers that
// target and its children, with kelpdmd::ipc=off winning over kelpdmd=trace for that target.
// Levels ignore case, off allows nothing, and a bare target allows every level. When only target
// directives are given, other targets are refused.
TEST(LogFilterTest, Directives) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"info", Level::Info, "kelpdmd", true},
        {"info", Level::Debug, "kelpdmd", false},
        {"warn", Level::Info, "kelpdmd", false},
        {"DEBUG", Level::Debug, "kelpdm_greeter::window", true},
        {"info,kelpdmd::auth=debug", Level::Debug, "kelpdmd::auth", true},
        {"info,kelpdmd::auth=debug", Level::Debug, "kelpdmd::ipc", false},
        {"kelpdmd=trace,kelpdmd::ipc=off", Level::Error, "kelpdmd::ipc", false},
        {"kelpdmd=trace,kelpdmd::ipc=off", Level::Trace, "kelpdmd::x11", true},
        {"kelpdmd::ipc=debug", Level::Error, "kelpdm_greeter", false},  // nothing matches
        {"kelpdmd", Level::Trace, "kelpdmd::vt", true},                 // bare target
        {"off", Level::Error, "kelpdmd", false},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter) << c.directives;
        EXPECT_EQ(filter->allows(c.level, c.target), c.allowed) << c.directives << " " << c.target;
    }
}

// Each bad string fails to parse, and from_environment then falls back to info. With the variable
// unset, the filter is also info.
TEST(LogFilterTest, InvalidDirectivesFallBackToInfo) {
    for (const char* bad : {"", "  ", "kelpdmd=loud", "=debug", "a b", "x[span]=info"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
        setenv(log::kFilterVariable, bad, 1);
        Filter f = Filter::from_environment();
        EXPECT_TRUE(f.allows(Level::Info, "kelpdmd")) << bad;
        EXPECT_FALSE(f.allows(Level::Debug, "kelpdmd")) << bad;
    }
    unsetenv(log::kFilterVariable);
    EXPECT_TRUE(Filter::from_environment().allows(Level::Info, "x"));
}

// Eight threads log 200 lines each, and every line received must be whole with a single newline at
// its end. After init with default Options the debug line is not passed, so the count is 1600 plus
// 1.
TEST(LoggerTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::string> lines;
    std::mutex m;
    log::init(log::Options{*Filter::parse("debug"), false});
    log::set_output([&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log::info("kelpdmd", "event", {{"thread", t}, {"i", i}});
        });
    }
    for (auto& th : threads) th.join();
    log::debug("kelpdmd::auth", "shown");
    log::init(log::Options{});
    log::debug("kelpdmd::auth", "hidden");
    // Clears the output so the callback, which refers to the local lines and m, is not called
    // after the test returns.
    log::set_output(nullptr);
    ASSERT_EQ(lines.size(), 8u * 200 + 1);
    for (const auto& l : lines) {
        EXPECT_EQ(l.back(), '\n');
        EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
    }
    EXPECT_NE(lines.back().find("shown"), std::string::npos);
}

// quoted escapes quotes, backslashes and controls, keeps non-ASCII UTF-8 as it is, and shows bytes
// that are not UTF-8 as \xFF. Record builds Name { field: value, ... }, or just the name when it
// has no fields.
TEST(LogFormTest, Values) {
    namespace lf = logform;
    EXPECT_EQ(lf::quoted("a\"b\\c\nd\te\r\x01\x7f"), "\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}\"");
    EXPECT_EQ(lf::quoted("é"), "\"é\"");
    EXPECT_EQ(lf::quoted(std::string("\0", 1)), "\"\\0\"");
    EXPECT_EQ(lf::quoted("\xff"), "\"\\xFF\"");
    EXPECT_EQ(lf::optional(std::nullopt), "None");
    EXPECT_EQ(lf::optional(std::string("x")), "Some(\"x\")");
    EXPECT_EQ(lf::list({}), "[]");
    EXPECT_EQ(lf::list({"kelp-session.sh", "a b"}), "[\"kelp-session.sh\", \"a b\"]");
    EXPECT_EQ(lf::Record("Success").str(), "Success");
    EXPECT_EQ(lf::Record("AuthPrompt")
                  .field("prompt", lf::quoted("Password:"))
                  .field("echo", "false")
                  .str(),
              "AuthPrompt { prompt: \"Password:\", echo: false }");
}

// Values print in their shortest round-trip form, and a whole number in plain form keeps .0. Plain
// notation covers the cases from 1e-4 up to 1e15, and 1e16 and 1e-5 switch to the exponent form.
// float32 gives the shortest text for the float, so 0.1f prints as 0.1.
TEST(LogFormTest, FloatsAreShortestRoundTrip) {
    using logform::float32;
    using logform::float64;
    const std::pair<double, const char*> doubles[] = {
        {0.0, "0.0"},   {1.0, "1.0"},       {-2.0, "-2.0"},
        {0.1, "0.1"},   {0.85, "0.85"},     {1e15, "1000000000000000.0"},
        {1e16, "1e16"}, {1.5e20, "1.5e20"}, {1e-4, "0.0001"},
        {1e-5, "1e-5"}, {2.5e-7, "2.5e-7"},
    };
    for (auto [v, text] : doubles) EXPECT_EQ(float64(v), text) << v;
    EXPECT_EQ(float32(0.1f), "0.1");
    EXPECT_EQ(float32(25.0f), "25.0");
    EXPECT_EQ(float32(0.7f), "0.7");
}

// Building from an rvalue string leaves that string empty, moving a Secret leaves the source
// empty, and clone gives an equal value. wipe must zero the whole capacity of a heap-allocated
// string, not only its length.
TEST(SecretTest, MovesKeepTheValueAndWipeTheSource) {
    std::string source = "hunter2";
    Secret s(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(s.view(), "hunter2");
    Secret moved = std::move(s);
    EXPECT_EQ(moved.view(), "hunter2");
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(moved.clone(), moved);
    std::string buf = "longer secret text that does not fit inline";
    wipe(buf);
    EXPECT_TRUE(buf.empty());
    EXPECT_TRUE(
        std::all_of(buf.data(), buf.data() + buf.capacity(), [](char c) { return c == 0; }));
}

}  // namespace
}  // namespace kelpdm
