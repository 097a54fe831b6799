// Reading the example configurations that get installed (data/config.toml, data/greeter.toml):
// each key is there commented out as "# key = default", some with a trailing
// "# high contrast: value".
#pragma once

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace kelpdm::test {

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The example with every key line taken out of its comment. With `high_contrast`, a key that
// notes a high-contrast value takes that value instead (quoted like its default).
inline std::string uncommented(const std::string& text, bool high_contrast = false) {
    static const std::regex key_line(
        R"re(^# ([A-Za-z_]+) = ("?)([^#]*?)"?(\s+# high contrast: (.*))?$)re");
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, key_line)) {
            const std::string value = high_contrast && m[4].matched ? m[5].str() : m[3].str();
            line = m[1].str() + " = " + m[2].str() + value + m[2].str();
        }
        out += line + '\n';
    }
    return out;
}

// "section.key" for every key of every section of a TOML text.
inline std::set<std::string> toml_keys(const std::string& text) {
    std::set<std::string> keys;
    const toml::table document = toml::parse(text);
    for (const auto& [section, node] : document) {
        if (const auto* table = node.as_table()) {
            for (const auto& [key, value] : *table)
                keys.insert(std::string(section.str()) + "." + std::string(key.str()));
        }
    }
    return keys;
}

// "section.key" for every field of every record nested in a log form
// (Config { general: GeneralConfig { vt: 0, ... }, ... }): the configuration's own list of keys.
inline std::set<std::string> log_form_keys(std::string_view form) {
    std::set<std::string> keys;
    std::string section;
    int depth = 0;
    char previous = 0;  // last character outside quotes that is not a blank
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = form[i];
        if (c == '"') {
            for (++i; i < form.size() && form[i] != '"'; ++i)
                if (form[i] == '\\') ++i;
            previous = '"';
        } else if ((previous == '{' || previous == ',') &&
                   (std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
            std::size_t end = i;
            while (end < form.size() &&
                   (std::isalnum(static_cast<unsigned char>(form[end])) || form[end] == '_'))
                ++end;
            const std::string name(form.substr(i, end - i));
            if (end < form.size() && form[end] == ':') {
                if (depth == 1) section = name;
                if (depth == 2) keys.insert(section + "." + name);
            }
            i = end - 1;
            previous = 'a';
        } else if (c != ' ') {
            if (c == '{') ++depth;
            if (c == '}') --depth;
            previous = c;
        }
    }
    return keys;
}

}  // namespace kelpdm::test
