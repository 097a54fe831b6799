// Mapping TOML documents onto the greeter's records with exact type rules: each table of a
// record also given as an inline table or as an array of its values in declaration order, a
// value of the wrong type an error, keys of other names ignored. Shared by the greeter's own
// configuration and the wallpaper tool's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace kelpdm::greeter::toml_records {

// The whole file as text; throws kelpdm::Error with the system's error, or when it is not
// UTF-8.
std::string read_text(const std::string& path);

// Throws kelpdm::Error with the TOML reader's message and position.
toml::table parse_document(std::string_view text);

[[noreturn]] void wrong_type(const toml::node& node, std::string_view key,
                             std::string_view expected);

void read(const toml::node& node, std::string_view key, double& out);
// Rounded once, straight to 32 bits: going through a double first could round twice.
void read(const toml::node& node, std::string_view key, float& out);
void read(const toml::node& node, std::string_view key, std::uint64_t& out);
void read(const toml::node& node, std::string_view key, std::int32_t& out);
void read(const toml::node& node, std::string_view key, bool& out);
void read(const toml::node& node, std::string_view key, std::string& out);

template <class T>
void read(const toml::node& node, std::string_view key, std::optional<T>& out) {
    T value{};
    read(node, key, value);
    out = std::move(value);
}

// One key of a section: its name and where it lives in the record. Keys are listed in the
// record's declaration order, which is also the order of the array form.
template <class Record>
struct Key {
    std::string_view name;
    void (*assign)(const toml::node&, std::string_view, Record&);
};

template <class Member>
struct MemberOf;
template <class Record, class T>
struct MemberOf<T Record::*> {
    using type = Record;
};

template <auto member>
void assign(const toml::node& node, std::string_view key,
            typename MemberOf<decltype(member)>::type& record) {
    read(node, key, record.*member);
}

// The record a section's node gives: a table's keys, or an array's values in key order (an
// empty array leaves every key at the record's default).
template <class Record, std::size_t N>
Record read_section(const toml::node& node, std::string_view section, std::string_view record_name,
                    const Key<Record> (&keys)[N]) {
    Record record;
    if (const auto* table = node.as_table()) {
        for (const auto& key : keys)
            if (const auto* value = table->get(key.name)) key.assign(*value, key.name, record);
    } else if (const auto* array = node.as_array()) {
        // Values beyond the last key are ignored unread.
        for (std::size_t i = 0; i < N && i < array->size(); ++i)
            keys[i].assign(*array->get(i), keys[i].name, record);
    } else {
        wrong_type(node, section, "struct " + std::string(record_name));
    }
    return record;
}

}  // namespace kelpdm::greeter::toml_records
