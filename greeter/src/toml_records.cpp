/*
 * Reads configuration files as UTF-8 TOML and converts single nodes into C++ values. Every failure
 * is thrown as an InvalidData Error naming the node's kind, the expected type and the key, plus
 * the line and column when the node's source is known. read_text rejects non-UTF-8 text before any
 * parse. Each read overload accepts only exact node types, with integers also taken where a number
 * is expected.
 */
#include "toml_records.hpp"

#include <limits>

#include <fmt/format.h>
#include <kelpdm/error.hpp>
#include <kelpdm/file.hpp>
#include <kelpdm/utf8.hpp>

namespace kelpdm::greeter::toml_records {
namespace {

std::string position(const toml::node& node) {
    const auto& at = node.source().begin;
    // A node without a source position gives an empty suffix, so the message omits the position.
    if (!at) return {};
    return fmt::format(" at line {} column {}", at.line, at.column);
}

std::string kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        default:
            return "value";
    }
}

}  // namespace

std::string read_text(const std::string& path) {
    std::string text = read_file(path);
    if (!is_utf8(text)) throw Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    return text;
}

toml::table parse_document(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        throw Error(ErrorKind::InvalidData,
                    fmt::format("{} at line {} column {}", e.description(), at.line, at.column));
    }
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view key,
                             std::string_view expected) {
    throw Error(ErrorKind::InvalidData,
                fmt::format("invalid type: {}, expected {} for key `{}`{}", kind_name(node),
                            expected, key, position(node)));
}

namespace {

double read_float(const toml::node& node, std::string_view key) {
    // An integer node is accepted where a number is expected, so `3` reads as 3.0; a string such
    // as "3" is a type error.
    if (auto integer = node.value_exact<std::int64_t>()) return static_cast<double>(*integer);
    if (auto number = node.value_exact<double>()) return *number;
    // wrong_type is [[noreturn]], so no value is returned after it.
    wrong_type(node, key, "a number");
}

}  // namespace

void read(const toml::node& node, std::string_view key, double& out) {
    out = read_float(node, key);
}

void read(const toml::node& node, std::string_view key, float& out) {
    if (auto integer = node.value_exact<std::int64_t>())
        out = static_cast<float>(*integer);
    else
        out = static_cast<float>(read_float(node, key));
}

void read(const toml::node& node, std::string_view key, std::uint64_t& out) {
    auto integer = node.value_exact<std::int64_t>();
    // A negative integer, such as -1, is reported as the wrong type instead of being wrapped to a
    // huge unsigned value.
    if (!integer || *integer < 0) wrong_type(node, key, "an unsigned integer");
    out = static_cast<std::uint64_t>(*integer);
}

void read(const toml::node& node, std::string_view key, std::int32_t& out) {
    auto integer = node.value_exact<std::int64_t>();
    // Range-checked before narrowing, so 3000000000 is rejected instead of truncated.
    if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
        *integer > std::numeric_limits<std::int32_t>::max())
        wrong_type(node, key, "an i32");
    out = static_cast<std::int32_t>(*integer);
}

void read(const toml::node& node, std::string_view key, bool& out) {
    auto value = node.value_exact<bool>();
    if (!value) wrong_type(node, key, "a boolean");
    out = *value;
}

void read(const toml::node& node, std::string_view key, std::string& out) {
    auto value = node.value_exact<std::string>();
    if (!value) wrong_type(node, key, "a string");
    out = std::move(*value);
}

}  // namespace kelpdm::greeter::toml_records
