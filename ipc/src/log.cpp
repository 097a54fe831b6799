/*
 * Process-wide logging. A Filter built from comma-separated directives decides, by level and
 * target, whether an event is kept. format_line() renders a kept event as one line holding a UTC
 * timestamp, the level, the target, the escaped message and name=value fields. event() hands that
 * line to the output set by set_output(), or to stdout when none is set. init() installs the
 * options, taken either from the environment (the filter variable and NO_COLOR) or from the
 * caller.
 */
#include "kelpdm/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "kelpdm/logform.hpp"

namespace kelpdm::log {

namespace {

// The single shared state. init(), set_output() and the writing step of event() take the mutex.
struct Logger {
    std::mutex mutex;
    Options options;
    std::function<void(std::string_view)> output;
};

Logger& logger() {
    // A function-local static is built on first use, and that first construction is thread-safe in
    // C++.
    static Logger instance;
    return instance;
}

void write_stdout(std::string_view line) {
    // One write per line, so that the journal sees each line at once and lines of several
    // threads (serialised by the caller's lock) never interleave.
    while (!line.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to log to: drop the line rather than fail the caller
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Compares case-insensitively against the six names, so "WARN" gives 2 while "warning" matches
// nothing. The number is later compared with static_cast<int>(level) in allows().
std::optional<int> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
    for (auto [name, value] : kNames) {
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(),
                       [](char a, char b) { return std::tolower((unsigned char)a) == b; })) {
            return value;
        }
    }
    return std::nullopt;
}

// Letters, digits, '_', ':' and '-' only: "kelpdm::pam" passes, while "a b" or "x=y" does not.
bool valid_target(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return std::isalnum((unsigned char)c) || c == '_' || c == ':' || c == '-';
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
    while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
    return s;
}

// Every name is five characters wide (" WARN", " INFO"), so the columns after the level line up.
constexpr std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only for a value outside the listed enumerators.
    return "?????";
}

constexpr std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

long long now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Splits on commas, trims each item and skips empty ones. An item is a bare level (empty target,
// matching everything), a bare target (level 5), or target=level. One malformed item rejects the
// whole string, and so does a string with no items at all. Example: "warn, kelpdm::pam=debug"
// gives {"", 2} and {"kelpdm::pam", 4}.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    std::size_t pos = 0;
    bool any = false;
    // The <= lets the text after the last comma be read as an item; pos then moves past size and
    // ends the loop. For "a," the second pass reads an empty item and stops.
    while (pos <= directives.size()) {
        std::size_t comma = directives.find(',', pos);
        if (comma == std::string_view::npos) comma = directives.size();
        std::string_view item = trim(directives.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        any = true;
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter.directives_.push_back({"", *level});
            } else if (valid_target(item)) {
                filter.directives_.push_back({std::string(item), 5});  // a bare target: all
            } else {
                return std::nullopt;
            }
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
    }
    if (!any) return std::nullopt;
    return filter;
}

// A variable that is unset or does not parse falls back to "info" for every target. That literal
// always parses, so the dereference has a value.
Filter Filter::from_environment() {
    if (const char* value = std::getenv(kFilterVariable)) {
        if (auto filter = parse(value)) return *filter;
    }
    return *parse("info");
}

// Picks the directive whose target is the longest prefix of `target`; at equal length the later
// one wins because of the >=. With no match the event is dropped. Example: with
// "info,kelpdm::pam=trace", the target "kelpdm::pam::conv" matches both directives and uses trace.
bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    return best && static_cast<int>(level) <= best->max_level;
}

void init() {
    Options options;
    options.filter = Filter::from_environment();
    const char* no_color = std::getenv("NO_COLOR");
    // Colour stays on unless NO_COLOR is set to a non-empty value.
    options.colour = !(no_color && *no_color);
    init(std::move(options));
}

void init(Options options) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    l.options = std::move(options);
}

void set_output(std::function<void(std::string_view)> output) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    l.output = std::move(output);
}

bool enabled(Level level, std::string_view target) {
    return logger().options.filter.allows(level, target);
}

std::string format_line(long long unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
    // Integer division truncates toward zero, so for times before the epoch the remainder is
    // negative and a second is borrowed: -1 µs becomes second -1 plus 999999 µs.
    std::time_t seconds = static_cast<std::time_t>(unix_micros / 1000000);
    long long micros = unix_micros % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    std::tm tm{};
    // The conversion is to UTC, matching the trailing Z.
    gmtime_r(&seconds, &tm);
    std::string time =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    std::string out;
    out.reserve(64 + message.size());
    if (colour) {
        // With colour, the timestamp and target are dimmed and the level is shown in its own
        // colour.
        out += fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m ", time,
                           level_colour(level), level_name(level), target);
    } else {
        out += fmt::format("{} {} {}: ", time, level_name(level), target);
    }
    // Messages and values carry text from outside (user names, PAM's and the greeter's texts,
    // paths): escaping its control characters keeps every event on one line of its own.
    logform::append_controls_escaped(out, message);
    for (const Field& f : fields) {
        out += ' ';
        if (colour) {
            // Field names are italic and the '=' is dimmed; the value is escaped the same way in
            // both branches.
            out += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", f.name);
        } else {
            out.append(f.name);
            out += '=';
        }
        logform::append_controls_escaped(out, f.value);
    }
    out += '\n';
    return out;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    Logger& l = logger();
    // Events are filtered before formatting, so a dropped event builds no string. Formatting runs
    // outside the lock, and only the write holds it.
    if (!l.options.filter.allows(level, target)) return;
    std::string line = format_line(now_micros(), level, target, message, fields, l.options.colour);
    std::lock_guard lock(l.mutex);
    // A set output replaces stdout entirely.
    if (l.output) {
        l.output(line);
    } else {
        write_stdout(line);
    }
}

}  // namespace kelpdm::log
