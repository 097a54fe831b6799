// The daemon's command line: five options, parsed once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelpdmd {

// One option of the command line, as the help shows it.
struct OptionDef {
    std::string_view long_name;   // without the leading "--"
    char short_name;              // 0 when the option has none
    std::string_view value_name;  // empty for a flag
    std::string_view help;
};

// The definition the parser works from and the help is produced from.
struct CommandDef {
    std::string_view name;
    std::string_view about;
    std::span<const OptionDef> options;  // in help order, the help flag not included
};

// The end of the process that a command line asks for instead of a run: the help (status 0,
// text for standard output) or a parse error (status 2, text for standard error).
struct ArgsExit {
    int status;
    std::string text;  // ends with a newline
    bool operator==(const ArgsExit&) const = default;
};

struct Args {
    bool no_x = false;
    std::optional<std::string> display;
    std::optional<std::uint32_t> vt;
    std::optional<std::string> greeter;
    bool test_mode = false;

    bool operator==(const Args&) const = default;

    static const CommandDef& command();

    // Parses the process arguments (argv[0] is the program's path). For --help it prints the
    // help to standard output and exits 0; for a bad command line it prints the error to
    // standard error and exits 2. Returns only for a valid command line.
    static Args parse(int argc, const char* const* argv);

    // The same without ending the process: the arguments including the program's path.
    static std::variant<Args, ArgsExit> try_parse(std::span<const std::string_view> argv);
    static std::variant<Args, ArgsExit> try_parse(const std::vector<std::string>& argv);
};

// Args { no_x: false, display: None, vt: Some(2), greeter: None, test_mode: false }
std::string log_form(const Args& args);

}  // namespace kelpdmd
