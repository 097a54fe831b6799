/*
 * Parses the daemon's command line into Args, or into an ArgsExit that carries either the help
 * text or an error message together with an exit status. One option table feeds both the parser
 * and the help output. The help flag is kept apart from that table and is matched first. Parser
 * walks the arguments left to right: each step either records a value or returns an exit, and the
 * first exit ends the walk. set_flag and set_value choose the Args field by long name, so they
 * must change along with the table.
 */
#include "args.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "kelpdm/logform.hpp"
#include "kelpdm/utf8.hpp"

namespace kelpdmd {

namespace {

// The options in help order. The parser matches both long names and short letters against this
// table.
constexpr std::array<OptionDef, 5> kOptions{{
    {"no-x", 0, "", "Don't start X server (use existing DISPLAY for development)"},
    {"display", 'd', "DISPLAY", "X display to use (default: :0 or auto-detect)"},
    {"vt", 0, "VT", "VT to use (default: auto-detect)"},
    {"greeter", 0, "GREETER", "Greeter command (default: from config)"},
    {"test-mode", 0, "", "Run in test mode (IPC only, no greeter process management)"},
}};

// Matched before the table, so it never reaches apply. An attached value such as --help=x is still
// an error.
constexpr OptionDef kHelpOption{"help", 'h', "", "Print help"};

const CommandDef kCommand{"kelpdmd", "kelp display manager daemon", kOptions};

// Basename of argv[0] for the usage line: "/usr/sbin/kelpdmd" gives "kelpdmd". An empty argv[0],
// or one that ends in a slash, falls back to the command's own name.
std::string program_name(std::string_view argv0) {
    auto slash = argv0.rfind('/');
    std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    return std::string(name.empty() ? kCommand.name : name);
}

// "--vt <VT>", "--no-x", "-d, --display <DISPLAY>" as errors name an option.
std::string option_label(const OptionDef& option) {
    std::string label = fmt::format("--{}", option.long_name);
    if (!option.value_name.empty()) label += fmt::format(" <{}>", option.value_name);
    return label;
}

// Makes argument text printable in an error. Valid UTF-8 passes unchanged; otherwise every byte at
// or above 0x80 becomes '?', so the valid multi-byte characters near a bad byte turn into question
// marks too.
std::string lossy(std::string_view text) {
    if (kelpdm::is_utf8(text)) return std::string(text);
    std::string out;
    for (unsigned char c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::string usage_line(const std::string& program) {
    return fmt::format("Usage: {} [OPTIONS]", program);
}

// Two columns. The left holds the short letter, or four spaces to keep long names aligned,
// followed by the label, padded to the widest left cell. The help option comes last.
std::string help_text(const std::string& program) {
    std::vector<std::pair<std::string, std::string_view>> rows;
    auto add = [&](const OptionDef& option) {
        std::string left = option.short_name ? fmt::format("-{}, ", option.short_name) : "    ";
        rows.emplace_back(left + option_label(option), option.help);
    };
    for (const auto& option : kCommand.options) add(option);
    add(kHelpOption);
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());

    std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kCommand.about, usage_line(program));
    for (const auto& [left, help] : rows) {
        out += fmt::format("  {:<{}}  {}\n", left, width, help);
    }
    return out;
}

class Parser {
  public:
    explicit Parser(std::span<const std::string_view> argv)
        : argv_(argv), program_(program_name(argv.empty() ? "" : argv[0])) {}

    // step may advance index_ when an option consumes the next argument, so the loop skips that
    // value. The first exit returned stops the walk, and later arguments are never looked at.
    std::variant<Args, ArgsExit> run() {
        for (index_ = 1; index_ < argv_.size(); ++index_) {
            if (auto exit = step(argv_[index_])) return *exit;
        }
        return args_;
    }

  private:
    using Step = std::optional<ArgsExit>;

    // A lone "-" and any word that does not start with a dash are rejected as positional
    // arguments.
    Step step(std::string_view arg) {
        if (arg == "--") return end_of_options();
        if (arg.starts_with("--")) return long_option(arg.substr(2));
        if (arg.size() > 1 && arg[0] == '-') return short_option(arg.substr(1));
        return fail(fmt::format("unexpected argument '{}' found", lossy(arg)));
    }

    // Nothing may follow "--": the daemon takes no positional arguments.
    Step end_of_options() {
        if (index_ + 1 < argv_.size()) {
            return fail(fmt::format("unexpected argument '{}' found", lossy(argv_[index_ + 1])));
        }
        return std::nullopt;
    }

    // Only the first '=' splits: "--display=:1" gives the name "display" and the value ":1", and
    // "--greeter=a=b" gives the value "a=b".
    Step long_option(std::string_view body) {
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        std::optional<std::string_view> attached;
        if (eq != std::string_view::npos) attached = body.substr(eq + 1);
        if (name == kHelpOption.long_name) return help(attached);
        for (const auto& option : kCommand.options) {
            if (option.long_name == name) return apply(option, attached);
        }
        return fail(fmt::format("unexpected argument '--{}' found", lossy(name)));
    }

    // body has at least one character, because step requires two. Everything after the letter is
    // its value, with one optional '=': "-d:1" and "-d=:1" both give ":1". So letters cannot be
    // grouped, and "-hd" is help with a value.
    Step short_option(std::string_view body) {
        char letter = body[0];
        std::optional<std::string_view> attached;
        if (body.size() > 1) {
            std::string_view rest = body.substr(1);
            attached = rest.starts_with('=') ? rest.substr(1) : rest;
        }
        if (letter == kHelpOption.short_name) return help(attached);
        for (const auto& option : kCommand.options) {
            if (option.short_name && option.short_name == letter) return apply(option, attached);
        }
        return fail(fmt::format("unexpected argument '-{}' found", lossy(body.substr(0, 1))));
    }

    // Help ends the walk at once with status 0, so later arguments are never checked, while an
    // error earlier on the line still wins.
    Step help(std::optional<std::string_view> attached) {
        if (attached) return flag_with_value(kHelpOption, *attached);
        return ArgsExit{0, help_text(program_)};
    }

    Step apply(const OptionDef& option, std::optional<std::string_view> attached) {
        if (option.value_name.empty()) {
            if (attached) return flag_with_value(option, *attached);
            return set_flag(option);
        }
        if (!attached) {
            // A following option is not taken as a value: "--display --no-x" lacks one.
            bool has_next = index_ + 1 < argv_.size();
            // A lone "-" passes this test and is taken as a value.
            if (!has_next || (argv_[index_ + 1].size() > 1 && argv_[index_ + 1][0] == '-')) {
                return fail(fmt::format("a value is required for '{}' but none was supplied",
                                        option_label(option)));
            }
            attached = argv_[++index_];
        }
        return set_value(option, *attached);
    }

    // Always names the long form, even when the flag was written as "-h".
    Step flag_with_value(const OptionDef& option, std::string_view value) {
        return fail(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                lossy(value), option.long_name));
    }

    Step set_flag(const OptionDef& option) {
        // Only "no-x" sets no_x; the other flag in the table sets test_mode.
        bool& field = option.long_name == "no-x" ? args_.no_x : args_.test_mode;
        if (field) return twice(option);
        field = true;
        return std::nullopt;
    }

    // The repeat check comes before the UTF-8 check, so a second --display reports the repetition
    // even when its value is invalid.
    Step set_value(const OptionDef& option, std::string_view value) {
        if (option.long_name == "vt") return set_vt(option, value);
        auto& field = option.long_name == "display" ? args_.display : args_.greeter;
        if (field) return twice(option);
        if (!kelpdm::is_utf8(value)) {
            return fail(fmt::format("invalid UTF-8 was detected in the value of '{}'",
                                    option_label(option)));
        }
        field = std::string(value);
        return std::nullopt;
    }

    Step set_vt(const OptionDef& option, std::string_view value) {
        if (args_.vt) return twice(option);
        // Digits only and always base 10: "010" is ten, and signs are not numbers here.
        bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
        std::uint32_t number = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number, 10);
        if (!digits || ec != std::errc() || end != value.data() + value.size()) {
            // The reason follows the failure. An empty value, a non-digit (a sign, as in
            // "--vt=-1", counts as one), or digits that overflow 32 bits, such as "4294967296".
            std::string_view why = value.empty() ? "cannot parse integer from empty string"
                                   : !digits     ? "invalid digit found in string"
                                                 : "number too large to fit in target type";
            return fail(fmt::format("invalid value '{}' for '{}': {}", lossy(value),
                                    option_label(option), why));
        }
        args_.vt = number;
        return std::nullopt;
    }

    Step twice(const OptionDef& option) {
        return fail(
            fmt::format("the argument '{}' cannot be used multiple times", option_label(option)));
    }

    // Every error passes through here. It gives status 2 with the error, the usage line for
    // program_, and a hint to try --help.
    Step fail(const std::string& what) const {
        return ArgsExit{2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                       what, usage_line(program_))};
    }

    // Borrowed views: the caller's strings must outlive the parser. Any text kept in args_ or in
    // an exit is copied.
    std::span<const std::string_view> argv_;
    std::string program_;
    std::size_t index_ = 1;
    Args args_;
};

}  // namespace

const CommandDef& Args::command() {
    return kCommand;
}

std::variant<Args, ArgsExit> Args::try_parse(std::span<const std::string_view> argv) {
    return Parser(argv).run();
}

std::variant<Args, ArgsExit> Args::try_parse(const std::vector<std::string>& argv) {
    std::vector<std::string_view> views(argv.begin(), argv.end());
    return try_parse(std::span<const std::string_view>(views));
}

// Help goes to standard output and errors to standard error. The stream is flushed before
// std::exit ends the process with the exit's status.
Args Args::parse(int argc, const char* const* argv) {
    std::vector<std::string_view> views(argv, argv + argc);
    auto result = try_parse(std::span<const std::string_view>(views));
    if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
    const auto& exit = std::get<ArgsExit>(result);
    std::FILE* stream = exit.status == 0 ? stdout : stderr;
    std::fputs(exit.text.c_str(), stream);
    std::fflush(stream);
    std::exit(exit.status);
}

std::string log_form(const Args& args) {
    namespace lf = kelpdm::logform;
    // vt is written by hand as "Some(2)" or "None"; the other fields go through the logform
    // helpers.
    auto vt = args.vt ? fmt::format("Some({})", *args.vt) : std::string("None");
    return lf::Record("Args")
        .field("no_x", lf::boolean(args.no_x))
        .field("display", lf::optional(args.display))
        .field("vt", vt)
        .field("greeter", lf::optional(args.greeter))
        .field("test_mode", lf::boolean(args.test_mode))
        .str();
}

}  // namespace kelpdmd
