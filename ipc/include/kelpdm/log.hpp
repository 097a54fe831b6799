// The structured logger both programs use: one line per event on standard output,
// "TIME LEVEL target: message name=value ...", filtered by directives from KELPDM_LOG. Control
// characters in the message and the values are written escaped (\n, \u{1b}), never raw.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpdm::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "KELPDM_LOG";

// One named value of an event, already rendered as it is to appear after "name="; the logger
// escapes its control characters (as it does the message's), so outside text needs no care.
struct Field {
    std::string_view name;
    std::string value;

    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
        : name(n), value(std::to_string(v)) {}
};

// Directives: comma-separated, each a level ("debug") or "target=level"; a target matches
// every target that begins with it, and the longest match wins. Levels: off, error, warn,
// info, debug, trace (any case).
class Filter {
  public:
    // nullopt when the text does not parse as directives.
    static std::optional<Filter> parse(std::string_view directives);
    // The filter a program uses: KELPDM_LOG when set and valid, else "info".
    static Filter from_environment();

    bool allows(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::string target;  // empty: every target
        int max_level;       // 0 = off
    };
    std::vector<Directive> directives_;
};

struct Options {
    Filter filter = *Filter::parse("info");
    bool colour = false;
};

// Installs the process-wide logger from the environment (KELPDM_LOG, NO_COLOR). Call once at
// start-up, before any thread is started.
void init();
void init(Options options);

// Replaces where finished lines go (standard output by default); for tests.
void set_output(std::function<void(std::string_view line)> output);

bool enabled(Level level, std::string_view target);

// Logs one event when the filter lets it through. Thread-safe; lines never interleave.
// Never call it in a forked child.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}

// One line as the logger writes it (with the trailing newline); `unix_micros` is the time in
// microseconds since the epoch.
std::string format_line(long long unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace kelpdm::log
