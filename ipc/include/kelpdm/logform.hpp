// How values are shown in log lines: `Name { field: value }`, `Some(..)`, `None`, quoted and
// escaped texts, `[a, b]` lists and floats as the shortest text that reads back the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpdm::logform {

inline constexpr std::string_view kRedacted = "\"[REDACTED]\"";

// "text" with \" \\ \n \r \t \0 and other control characters escaped (\u{1b}).
std::string quoted(std::string_view text);
// `text` with only its control characters (and bytes that are not UTF-8) escaped as in
// quoted(): text from outside that a log line or a report shows as it is, so that it can never
// end the line and start a forged one, nor steer the terminal that shows it.
std::string controls_escaped(std::string_view text);
void append_controls_escaped(std::string& out, std::string_view text);
// None, or Some("text").
std::string optional(const std::optional<std::string>& text);
// ["a", "b"]
std::string list(const std::vector<std::string>& texts);
std::string boolean(bool value);
// Shortest text that reads back as the same value; whole numbers end in ".0"; very large and
// very small magnitudes use an exponent ("1e20", "1e-7").
std::string float64(double value);
std::string float32(float value);

// [a, b] where each element is rendered by `render`.
template <class T, class F>
std::string list_of(const std::vector<T>& values, F&& render) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += render(values[i]);
    }
    out += "]";
    return out;
}

// Builds `Name { a: 1, b: 2 }`, or `Name` when no field is added.
class Record {
  public:
    explicit Record(std::string_view name) : out_(name) {}
    Record& field(std::string_view name, std::string_view rendered);
    std::string str() const { return has_fields_ ? out_ + " }" : out_; }

  private:
    std::string out_;
    bool has_fields_ = false;
};

}  // namespace kelpdm::logform
