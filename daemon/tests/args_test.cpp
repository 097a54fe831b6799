/*
 * Checks the daemon's command-line parser with a table of accepted and rejected argument lists,
 * plus a few targeted tests. Each case goes through parse, which adds a program path and calls
 * Args::try_parse. That call returns either a filled Args or an ArgsExit holding an exit status
 * and a text. Accepted cases compare the whole Args against a value built by small helpers that
 * set only the expected fields. Rejected cases check status 2 and the shape of the error text. The
 * remaining tests cover help output, log_form rendering, the option table, and Args::parse, which
 * exits the process instead of returning.
 */
#include "args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelpdmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts a program path in front as argv[0], so the tables list only options; the usage text takes
// its program name from the last component of this first element.
std::variant<Args, ArgsExit> parse(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/sbin/kelpdmd");
    return Args::try_parse(rest);
}

Args parse_ok(std::vector<std::string> rest) {
    auto result = parse(std::move(rest));
    // gtest streams the message only when the expectation fails, so std::get<ArgsExit> is
    // evaluated only when the result really holds an ArgsExit and prints the parser's error text.
    EXPECT_TRUE(std::holds_alternative<Args>(result)) << std::get<ArgsExit>(result).text;
    // Returns a default Args instead of throwing, so a failed parse is reported once and the
    // comparison that follows also fails without aborting the test.
    return std::holds_alternative<Args>(result) ? std::get<Args>(result) : Args{};
}

ArgsExit parse_exit(std::vector<std::string> rest) {
    auto result = parse(std::move(rest));
    EXPECT_TRUE(std::holds_alternative<ArgsExit>(result));
    // The fallback status -1 matches neither 0 nor 2, so status checks also fail when the parse
    // unexpectedly succeeded.
    return std::holds_alternative<ArgsExit>(result) ? std::get<ArgsExit>(result) : ArgsExit{-1, ""};
}

TEST(Args, NoArgumentsLeavesEveryOptionAbsent) {
    // An empty command line must equal a default Args; log_form shows absent optionals as None and
    // unset flags as false.
    EXPECT_EQ(parse_ok({}), Args{});
    EXPECT_EQ(log_form(Args{}),
              "Args { no_x: false, display: None, vt: None, greeter: None, test_mode: false }");
}

TEST(Args, LogFormOfAFullCommandLine) {
    // With only --vt given, its value shows as Some(2) and every other field keeps its default
    // rendering.
    Args args = parse_ok({"--vt", "2"});
    EXPECT_EQ(log_form(args),
              "Args { no_x: false, display: None, vt: Some(2), greeter: None, test_mode: false }");
    // Mixes the short -d with long options; the greeter value, with a space and embedded quotes,
    // is rendered inside Some("...") with its quotes backslash-escaped.
    args = parse_ok({"--no-x", "-d", ":1", "--greeter", "/opt/my \"g\"", "--test-mode"});
    EXPECT_EQ(log_form(args),
              "Args { no_x: true, display: Some(\":1\"), vt: None, greeter: Some(\"/opt/my "
              "\\\"g\\\"\"), test_mode: true }");
}

struct GoodCase {
    std::vector<std::string> argv;
    Args expected;
};
// Prints only the argv, so gtest identifies each failing parameter by its command line.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.argv);
}

class ArgsGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ArgsGood, Parses) {
    EXPECT_EQ(parse_ok(GetParam().argv), GetParam().expected);
}

// Builders for the expected Args in the table: each starts from a default Args and sets only the
// fields a case should change.
Args with_display(std::string d) {
    Args a;
    a.display = std::move(d);
    return a;
}
Args with_vt(std::uint32_t vt) {
    Args a;
    a.vt = vt;
    return a;
}
Args with_greeter(std::string g) {
    Args a;
    a.greeter = std::move(g);
    return a;
}
// Expected result of the case that sets four options at once, mixing long and short forms.
Args test_mode_all() {
    Args a;
    a.test_mode = true;
    a.no_x = true;
    a.vt = 5;
    a.display = ":3";
    return a;
}
Args no_x_vt0() {
    Args a;
    a.no_x = true;
    a.vt = 0;
    return a;
}

// Values are accepted as a separate argument, joined by =, or glued to -d. An empty display value
// is kept as an empty string rather than treated as missing. The greeter accepts values that start
// with a dash. --vt takes the full unsigned 32-bit range, up to 4294967295. A lone -- ends the
// options and yields all defaults.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsGood,
    ::testing::Values(
        GoodCase{{"-d", ":1"}, with_display(":1")},
        GoodCase{{"--display", ":1"}, with_display(":1")},
        GoodCase{{"--display=:1"}, with_display(":1")}, GoodCase{{"-d:1"}, with_display(":1")},
        GoodCase{{"-d=:1"}, with_display(":1")}, GoodCase{{"--display="}, with_display("")},
        GoodCase{{"--display", ""}, with_display("")}, GoodCase{{"--vt", "0"}, with_vt(0)},
        GoodCase{{"--vt=7"}, with_vt(7)},
        // Always decimal: a leading zero does not make it octal.
        GoodCase{{"--vt", "010"}, with_vt(10)},
        GoodCase{{"--vt", "4294967295"}, with_vt(4294967295u)},
        GoodCase{{"--vt", "0", "--no-x"}, no_x_vt0()},
        GoodCase{{"--greeter", "/opt/my greeter/bin"}, with_greeter("/opt/my greeter/bin")},
        GoodCase{{"--greeter", "-"}, with_greeter("-")},
        GoodCase{{"--greeter=--odd"}, with_greeter("--odd")},
        GoodCase{{"--test-mode", "--no-x", "--vt", "5", "-d", ":3"}, test_mode_all()},
        GoodCase{{"--"}, Args{}}));

struct BadCase {
    std::vector<std::string> argv;
    std::string message;
};
// Same argv-only printing as for GoodCase.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.argv);
}

class ArgsBad : public ::testing::TestWithParam<BadCase> {};

// Every rejection exits with status 2. The text starts with a lowercase "error: " prefix, contains
// the case's fragment, and includes the usage line and a pointer to --help. Any capitalised
// "Error: " fails the case.
TEST_P(ArgsBad, ExitsWithStatus2AndUsage) {
    ArgsExit exit = parse_exit(GetParam().argv);
    EXPECT_EQ(exit.status, 2);
    EXPECT_THAT(exit.text, StartsWith("error: "));
    EXPECT_THAT(exit.text, HasSubstr(GetParam().message));
    EXPECT_THAT(exit.text, HasSubstr("Usage: kelpdmd [OPTIONS]"));
    EXPECT_THAT(exit.text, HasSubstr("--help"));
    EXPECT_THAT(exit.text, ::testing::Not(HasSubstr("Error: ")));
}

// --vt rejects 4294967296, signs, leading spaces, hex and empty values. A separate -1 looks like
// an option, so it reads as a missing value, while --vt=-1 is an invalid value. Each option may
// appear once, and -d and --display count as one option. Flags refuse any = value, names are case
// sensitive, positionals and anything after -- are unexpected, and values that are not UTF-8 are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsBad,
    ::testing::Values(
        BadCase{{"--vt", "4294967296"}, "invalid value '4294967296' for '--vt <VT>'"},
        BadCase{{"--vt", "-1"}, "a value is required for '--vt <VT>'"},
        BadCase{{"--vt=-1"}, "invalid value '-1'"}, BadCase{{"--vt", "two"}, "invalid value 'two'"},
        BadCase{{"--vt", "+2"}, "invalid value '+2'"},
        BadCase{{"--vt", " 2"}, "invalid value ' 2'"}, BadCase{{"--vt="}, "invalid value ''"},
        BadCase{{"--vt", "0x10"}, "invalid value '0x10'"},
        BadCase{{"--vt"}, "a value is required for '--vt <VT>'"},
        BadCase{{"--vt", "2", "--vt", "3"}, "'--vt <VT>' cannot be used multiple times"},
        BadCase{{"--no-x", "--no-x"}, "'--no-x' cannot be used multiple times"},
        BadCase{{"-d", ":1", "--display", ":2"}, "'--display <DISPLAY>' cannot be used"},
        BadCase{{"--test-mode", "--test-mode"}, "'--test-mode' cannot be used"},
        BadCase{{"--greeter", "a", "--greeter", "b"}, "'--greeter <GREETER>' cannot be used"},
        BadCase{{"--no-x=true"}, "unexpected value 'true' for '--no-x'"},
        BadCase{{"--test-mode="}, "unexpected value '' for '--test-mode'"},
        BadCase{{"--help=1"}, "unexpected value '1' for '--help'"},
        BadCase{{"--frobnicate"}, "unexpected argument '--frobnicate'"},
        BadCase{{"-x"}, "unexpected argument '-x'"},
        BadCase{{"--VT", "2"}, "unexpected argument '--VT'"},
        BadCase{{"positional"}, "unexpected argument 'positional'"},
        BadCase{{"-"}, "unexpected argument '-'"},
        BadCase{{"--", "--vt"}, "unexpected argument '--vt'"},
        BadCase{{"--display"}, "a value is required for '--display <DISPLAY>'"},
        BadCase{{"--display", "--no-x"}, "a value is required for '--display <DISPLAY>'"},
        BadCase{{"--display", "\xff"}, "invalid UTF-8"},
        BadCase{{"--greeter=/bin/\xc3("}, "invalid UTF-8"}));

TEST(Args, HelpGoesToStandardOutputWithStatus0) {
    // Help wins even after a valid option and returns status 0; the expected string pins the exact
    // wording and column alignment for both spellings.
    for (const char* flag : {"-h", "--help"}) {
        ArgsExit exit = parse_exit({"--vt", "3", flag});
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.text,
                  "kelp display manager daemon\n"
                  "\n"
                  "Usage: kelpdmd [OPTIONS]\n"
                  "\n"
                  "Options:\n"
                  "      --no-x               Don't start X server (use existing DISPLAY for "
                  "development)\n"
                  "  -d, --display <DISPLAY>  X display to use (default: :0 or auto-detect)\n"
                  "      --vt <VT>            VT to use (default: auto-detect)\n"
                  "      --greeter <GREETER>  Greeter command (default: from config)\n"
                  "      --test-mode          Run in test mode (IPC only, no greeter process "
                  "management)\n"
                  "  -h, --help               Print help\n");
    }
}

TEST(Args, UsageNamesTheProgramByItsLastPathComponent) {
    // Calls try_parse directly so argv[0] can be a relative path; only its last component appears
    // in the usage line.
    auto result = Args::try_parse(std::vector<std::string>{"./build/kelpdmd-dev", "--bad"});
    EXPECT_THAT(std::get<ArgsExit>(result).text, HasSubstr("Usage: kelpdmd-dev [OPTIONS]"));
}

TEST(Args, TheFirstProblemInOrderDecides) {
    // Arguments are examined left to right, and the first one that ends parsing decides: an
    // unknown option before --help gives 2, while --help before it gives 0.
    EXPECT_EQ(parse_exit({"--bad", "--help"}).status, 2);
    EXPECT_EQ(parse_exit({"--help", "--bad"}).status, 0);
}

TEST(Args, CommandDefinitionListsTheFiveOptionsInOrder) {
    // The option table holds exactly these five long names in declaration order, so help is not
    // one of its entries.
    const CommandDef& def = Args::command();
    EXPECT_EQ(def.name, "kelpdmd");
    EXPECT_EQ(def.about, "kelp display manager daemon");
    std::vector<std::string_view> names;
    for (const auto& option : def.options) names.push_back(option.long_name);
    EXPECT_THAT(names, ::testing::ElementsAre("no-x", "display", "vt", "greeter", "test-mode"));
}

TEST(ArgsDeathTest, ParseExitsWithTheParsersStatus) {
    // Args::parse ends the process, so it runs in a child under EXPECT_EXIT and the pattern is
    // matched against that child's stderr; the empty pattern for help accepts any stderr.
    const char* bad[] = {"kelpdmd", "--vt", "two"};
    EXPECT_EXIT(Args::parse(3, bad), ::testing::ExitedWithCode(2), "invalid value 'two'");
    const char* help[] = {"kelpdmd", "--help"};
    EXPECT_EXIT(Args::parse(2, help), ::testing::ExitedWithCode(0), "");
}

TEST(Args, ParseReturnsForAValidCommandLine) {
    // For a valid command line, Args::parse returns the parsed value instead of exiting.
    const char* argv[] = {"kelpdmd", "--vt", "3", "--no-x"};
    Args args = Args::parse(4, argv);
    EXPECT_EQ(args.vt, 3u);
    EXPECT_TRUE(args.no_x);
}

}  // namespace
}  // namespace kelpdmd
