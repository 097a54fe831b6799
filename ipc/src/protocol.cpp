#include "kelpdm/protocol.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelpdm/logform.hpp"
#include "kelpdm/utf8.hpp"

namespace kelpdm {

std::string default_session_type() {
    return "x11";
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void put_escaped_char(std::string& out, char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        default:
            break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
        out += c;
    }
}

// A JSON string; ill-formed UTF-8 becomes U+FFFD, or fails when `strict` (paths must not
// silently change on the way to the greeter).
void put_string(std::string& out, std::string_view s, bool strict = false) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::ptrdiff_t step = utf8_step(s.substr(i));
        if (step < 0) {
            if (strict)
                throw Error(ErrorKind::InvalidData, "path contains invalid UTF-8 characters");
            out += kReplacement;
            i += std::size_t(-step);
        } else if (step == 1) {
            put_escaped_char(out, s[i++]);
        } else {
            out.append(s, i, std::size_t(step));
            i += std::size_t(step);
        }
    }
    out += '"';
}

void put_path(std::string& out, std::string_view s) {
    put_string(out, s, true);
}

void put_key(std::string& out, std::string_view name, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
}

void put_optional(std::string& out, const std::optional<std::string>& s, bool path = false) {
    if (!s) {
        out += "null";
    } else {
        put_string(out, *s, path);
    }
}

void put_texts(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        put_string(out, texts[i]);
    }
    out += ']';
}

void put_record(std::string& out, const UserInfo& u) {
    put_key(out, "name", true);
    put_string(out, u.name);
    put_key(out, "full_name");
    put_optional(out, u.full_name);
    put_key(out, "home");
    put_path(out, u.home);
    put_key(out, "avatar");
    put_optional(out, u.avatar, true);
}

void put_record(std::string& out, const SessionInfo& s) {
    put_key(out, "id", true);
    put_string(out, s.id);
    put_key(out, "name");
    put_string(out, s.name);
    put_key(out, "comment");
    put_optional(out, s.comment);
    put_key(out, "exec");
    put_string(out, s.exec);
    put_key(out, "session_type");
    put_string(out, s.session_type);
}

template <class T>
void put_records(std::string& out, const std::vector<T>& records) {
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out += ',';
        out += '{';
        put_record(out, records[i]);
        out += '}';
    }
    out += ']';
}

// Tags in declaration order: the order reader errors list them in.
constexpr std::array<std::string_view, std::variant_size_v<Request>> kRequestTagTable = {
    "create_session", "authenticate", "start_session", "cancel_session", "shutdown",
    "reboot",         "suspend",      "list_sessions", "list_users"};
constexpr std::array<std::string_view, std::variant_size_v<Response>> kResponseTagTable = {
    "success", "auth_prompt", "auth_info", "auth_error", "error", "sessions", "users"};

void put_fields(std::string& out, const request::CreateSession& r) {
    put_key(out, "username");
    put_string(out, r.username);
}
void put_fields(std::string& out, const request::Authenticate& r) {
    put_key(out, "response");
    put_string(out, r.response.view());
}
void put_fields(std::string& out, const request::StartSession& r) {
    put_key(out, "cmd");
    put_texts(out, r.cmd);
    put_key(out, "session_type");
    put_string(out, r.session_type);
    put_key(out, "env");
    put_texts(out, r.env);
}
void put_fields(std::string& out, const response::AuthPrompt& r) {
    put_key(out, "prompt");
    put_string(out, r.prompt);
    put_key(out, "echo");
    out += r.echo ? "true" : "false";
}
template <class T>
requires requires(const T& t) {
    t.message;
}
void put_fields(std::string& out, const T& r) {
    put_key(out, "message");
    put_string(out, r.message);
}
void put_fields(std::string& out, const response::Sessions& r) {
    put_key(out, "sessions");
    put_records(out, r.sessions);
}
void put_fields(std::string& out, const response::Users& r) {
    put_key(out, "users");
    put_records(out, r.users);
}
// Variants without fields.
template <class T>
requires std::is_empty_v<T>
void put_fields(std::string&, const T&) {}

template <class Variant, std::size_t N>
void put_tagged(std::string& out, const Variant& v, const std::array<std::string_view, N>& tags) {
    const std::size_t rollback = out.size();
    try {
        out += '{';
        put_key(out, "type", true);
        put_string(out, tags[v.index()]);
        std::visit([&](const auto& r) { put_fields(out, r); }, v);
        out += '}';
    } catch (...) {
        // A failed record leaves nothing behind that could be sent by mistake.
        wipe(out.data() + rollback, out.size() - rollback);
        out.resize(rollback);
        throw;
    }
}

}  // namespace

void write_json(std::string& out, const Request& request) {
    put_tagged(out, request, kRequestTagTable);
}

void write_json(std::string& out, const Response& response) {
    put_tagged(out, response, kResponseTagTable);
}

std::string to_json(const Request& request) {
    std::string out;
    out.reserve(128);
    write_json(out, request);
    return out;
}

std::string to_json(const Response& response) {
    std::string out;
    out.reserve(128);
    write_json(out, response);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// A JSON value held until the whole record has been read, so that fields are judged only then.
// A text that is wiped when it goes: the value of `response` is a password, and copies left
// behind by moves (short strings live inside the object) are wiped as well.
struct WipedText {
    std::string s;
    WipedText() = default;
    WipedText(WipedText&&) noexcept = default;
    WipedText& operator=(WipedText&&) noexcept = default;
    ~WipedText() { wipe(s); }
};

struct Content {
    enum class Type { Null, Bool, Integer, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    WipedText text;                 // a string, or a number as written
    std::vector<Content> items;     // array elements, or object member values
    std::vector<std::string> keys;  // object member names, one per item
};

// A failure, thrown out of the parse and turned into a ProtocolError with the position.
struct Failure {
    ReadErrorKind kind;
    std::string message;
};

[[noreturn]] void fail(ReadErrorKind kind, std::string message) {
    throw Failure{kind, std::move(message)};
}

std::string unexpected(const Content& c) {
    switch (c.type) {
        case Content::Type::Null:
            return "null";
        case Content::Type::Bool:
            return fmt::format("boolean `{}`", c.boolean);
        case Content::Type::Integer:
            return fmt::format("integer `{}`", c.text.s);
        case Content::Type::Float:
            return fmt::format("floating point `{}`", c.text.s);
        case Content::Type::String:
            return "string " + logform::quoted(c.text.s);
        case Content::Type::Array:
            return "sequence";
        case Content::Type::Object:
            return "map";
    }
    return "value";
}

[[noreturn]] void invalid_type(const Content& c, std::string_view expected) {
    fail(ReadErrorKind::InvalidType,
         fmt::format("invalid type: {}, expected {}", unexpected(c), expected));
}

// How far the JSON library has read, and whether its last read found the end.
struct Cursor {
    const char* begin;
    const char* end;
    const char* furthest;
    bool at_end = false;
};

// Lets the library read the line while the cursor learns where it stopped.
class TrackedIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedIterator() = default;
    TrackedIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    TrackedIterator& operator++() {
        ++p_;
        if (p_ > cursor_->furthest) cursor_->furthest = p_;
        return *this;
    }
    TrackedIterator operator++(int) {
        TrackedIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const TrackedIterator& a, const TrackedIterator& b) {
        const bool same = a.p_ == b.p_;
        a.cursor_->at_end = same;
        return same;
    }

  private:
    const char* p_ = nullptr;
    Cursor* cursor_ = nullptr;
};

// ---- field decoding ----

enum class Need { Required, Optional, Default };

struct FieldDef {
    std::string_view name;
    Need need;
};

// The members or elements of a record's body.
struct Body {
    bool array;
    std::span<const std::string> keys;  // object form only
    std::span<Content> values;
};

std::string elements(std::size_t n) {
    return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

// Matches the body to `fields` and hands each value to `assign(index, value)`, in the order
// the values stand in the line; then reports what is missing or left over.
template <std::size_t N, class Assign>
void decode_fields(const Body& body, const std::array<FieldDef, N>& fields, std::string_view record,
                   Assign&& assign) {
    if (!body.array) {
        std::array<bool, N> seen{};
        for (std::size_t j = 0; j < body.values.size(); ++j) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name != body.keys[j]) continue;
                if (seen[i]) {
                    fail(ReadErrorKind::DuplicateField,
                         fmt::format("duplicate field `{}`", fields[i].name));
                }
                seen[i] = true;
                assign(i, body.values[j]);
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].need == Need::Required) {
                fail(ReadErrorKind::MissingField,
                     fmt::format("missing field `{}`", fields[i].name));
            }
        }
        return;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (i < body.values.size()) {
            assign(i, body.values[i]);
        } else if (fields[i].need != Need::Default) {
            fail(ReadErrorKind::InvalidLength,
                 fmt::format("invalid length {}, expected {} with {}", i, record, elements(N)));
        }
    }
    if (body.values.size() > N) {
        fail(ReadErrorKind::InvalidLength, fmt::format("invalid length {}, expected {} in sequence",
                                                       body.values.size(), elements(N)));
    }
}

std::string as_text(Content& c) {
    if (c.type != Content::Type::String) invalid_type(c, "a string");
    return std::move(c.text.s);
}

std::optional<std::string> as_optional_text(Content& c) {
    if (c.type == Content::Type::Null) return std::nullopt;
    return as_text(c);
}

bool as_bool(Content& c) {
    if (c.type != Content::Type::Bool) invalid_type(c, "a boolean");
    return c.boolean;
}

std::vector<std::string> as_texts(Content& c) {
    if (c.type != Content::Type::Array) invalid_type(c, "a sequence");
    std::vector<std::string> out;
    out.reserve(c.items.size());
    for (Content& item : c.items) out.push_back(as_text(item));
    return out;
}

Body body_of(Content& c) {
    return Body{c.type == Content::Type::Array, c.keys, c.items};
}

UserInfo decode(const Body& body, std::type_identity<UserInfo>) {
    static constexpr std::array<FieldDef, 4> fields = {{{"name", Need::Required},
                                                        {"full_name", Need::Optional},
                                                        {"home", Need::Required},
                                                        {"avatar", Need::Optional}}};
    UserInfo u;
    decode_fields(body, fields, "struct UserInfo", [&](std::size_t i, Content& v) {
        switch (i) {
            case 0:
                u.name = as_text(v);
                break;
            case 1:
                u.full_name = as_optional_text(v);
                break;
            case 2:
                u.home = as_text(v);
                break;
            case 3:
                u.avatar = as_optional_text(v);
                break;
        }
    });
    return u;
}

SessionInfo decode(const Body& body, std::type_identity<SessionInfo>) {
    static constexpr std::array<FieldDef, 5> fields = {{{"id", Need::Required},
                                                        {"name", Need::Required},
                                                        {"comment", Need::Optional},
                                                        {"exec", Need::Required},
                                                        {"session_type", Need::Required}}};
    SessionInfo s;
    decode_fields(body, fields, "struct SessionInfo", [&](std::size_t i, Content& v) {
        switch (i) {
            case 0:
                s.id = as_text(v);
                break;
            case 1:
                s.name = as_text(v);
                break;
            case 2:
                s.comment = as_optional_text(v);
                break;
            case 3:
                s.exec = as_text(v);
                break;
            case 4:
                s.session_type = as_text(v);
                break;
        }
    });
    return s;
}

template <class T>
std::vector<T> as_records(Content& c, std::string_view expected) {
    if (c.type != Content::Type::Array) invalid_type(c, "a sequence");
    std::vector<T> out;
    out.reserve(c.items.size());
    for (Content& item : c.items) {
        if (item.type != Content::Type::Array && item.type != Content::Type::Object) {
            invalid_type(item, expected);
        }
        out.push_back(decode(body_of(item), std::type_identity<T>{}));
    }
    return out;
}

// A variant with one text field.
template <class T>
T decode_message(const Body& body, std::string_view field, std::string_view record) {
    const std::array<FieldDef, 1> fields = {{{field, Need::Required}}};
    std::string text;
    decode_fields(body, fields, record, [&](std::size_t, Content& v) { text = as_text(v); });
    T out;
    if constexpr (std::is_same_v<T, request::Authenticate>) {
        out.response = Secret(std::move(text));
    } else if constexpr (std::is_same_v<T, request::CreateSession>) {
        out.username = std::move(text);
    } else {
        out.message = std::move(text);
    }
    return out;
}

template <class T>
T decode_unit(const Body& body) {
    decode_fields(body, std::array<FieldDef, 0>{}, "", [](std::size_t, Content&) {});
    return T{};
}

request::StartSession decode_start_session(const Body& body) {
    static constexpr std::array<FieldDef, 3> fields = {
        {{"cmd", Need::Required}, {"session_type", Need::Default}, {"env", Need::Default}}};
    request::StartSession r;
    decode_fields(body, fields, "struct variant Request::StartSession",
                  [&](std::size_t i, Content& v) {
                      switch (i) {
                          case 0:
                              r.cmd = as_texts(v);
                              break;
                          case 1:
                              r.session_type = as_text(v);
                              break;
                          case 2:
                              r.env = as_texts(v);
                              break;
                      }
                  });
    return r;
}

Request decode_request(std::size_t tag, const Body& body) {
    using namespace request;
    switch (tag) {
        case 0:
            return decode_message<CreateSession>(body, "username",
                                                 "struct variant Request::CreateSession");
        case 1:
            return decode_message<Authenticate>(body, "response",
                                                "struct variant Request::Authenticate");
        case 2:
            return decode_start_session(body);
        case 3:
            return decode_unit<CancelSession>(body);
        case 4:
            return decode_unit<Shutdown>(body);
        case 5:
            return decode_unit<Reboot>(body);
        case 6:
            return decode_unit<Suspend>(body);
        case 7:
            return decode_unit<ListSessions>(body);
        default:
            return decode_unit<ListUsers>(body);
    }
}

response::AuthPrompt decode_auth_prompt(const Body& body) {
    static constexpr std::array<FieldDef, 2> fields = {
        {{"prompt", Need::Required}, {"echo", Need::Required}}};
    response::AuthPrompt r;
    decode_fields(body, fields, "struct variant Response::AuthPrompt",
                  [&](std::size_t i, Content& v) {
                      if (i == 0) {
                          r.prompt = as_text(v);
                      } else {
                          r.echo = as_bool(v);
                      }
                  });
    return r;
}

template <class T, class Record>
T decode_list(const Body& body, std::string_view field, std::string_view variant,
              std::string_view element) {
    const std::array<FieldDef, 1> fields = {{{field, Need::Required}}};
    std::vector<Record> records;
    decode_fields(body, fields, variant,
                  [&](std::size_t, Content& v) { records = as_records<Record>(v, element); });
    return T{std::move(records)};
}

Response decode_response(std::size_t tag, const Body& body) {
    using namespace response;
    switch (tag) {
        case 0:
            return decode_unit<Success>(body);
        case 1:
            return decode_auth_prompt(body);
        case 2:
            return decode_message<AuthInfo>(body, "message", "struct variant Response::AuthInfo");
        case 3:
            return decode_message<AuthError>(body, "message", "struct variant Response::AuthError");
        case 4:
            return decode_message<response::Error>(body, "message",
                                                   "struct variant Response::Error");
        case 5:
            return decode_list<Sessions, SessionInfo>(
                body, "sessions", "struct variant Response::Sessions", "struct SessionInfo");
        default:
            return decode_list<Users, UserInfo>(body, "users", "struct variant Response::Users",
                                                "struct UserInfo");
    }
}

// ---- the SAX handler ----

using Json = nlohmann::json;

// Reads one tagged record. The tag is judged the moment it is read; the body is kept as
// Content and judged once the whole value has been read.
template <class Record>
class TaggedReader {
  public:
    using Decode = Record (*)(std::size_t tag, const Body& body);

    TaggedReader(std::string_view enum_name, std::span<const std::string_view> tags, Decode decode,
                 const Cursor& cursor)
        : enum_name_(enum_name), tags_(tags), decode_(decode), cursor_(cursor) {}

    bool null() { return value(Content{}); }
    bool boolean(bool v) {
        Content c{Content::Type::Bool};
        c.boolean = v;
        return value(std::move(c));
    }
    bool number_integer(Json::number_integer_t v) {
        return number(Content::Type::Integer, std::to_string(v));
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return number(Content::Type::Integer, std::to_string(v));
    }
    bool number_float(Json::number_float_t, const std::string& text) {
        return number(Content::Type::Float, text);
    }
    bool string(std::string& v) {
        Content c{Content::Type::String};
        c.text.s = std::move(v);
        return value(std::move(c));
    }
    bool binary(Json::binary_t&) { return value(Content{}); }  // not produced by JSON text

    bool start_object(std::size_t) { return start(Content::Type::Object); }
    bool start_array(std::size_t) { return start(Content::Type::Array); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    bool key(std::string& name) {
        if (!stack_.empty()) {
            stack_.back().keys.push_back(std::move(name));
        } else if (name == "type") {
            if (tag_) fail(ReadErrorKind::DuplicateField, "duplicate field `type`");
            tag_next_ = true;
        } else {
            keys_.push_back(std::move(name));
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (result_) fail(ReadErrorKind::TrailingCharacters, "trailing characters");
        // The library reports a NUL byte as the end of the input, which it is not.
        if (!cursor_.at_end && cursor_.furthest > cursor_.begin && cursor_.furthest[-1] == '\0') {
            fail(ReadErrorKind::Syntax, "unexpected NUL byte");
        }
        fail(cursor_.at_end ? ReadErrorKind::Eof : ReadErrorKind::Syntax, library_words(ex.what()));
    }

    Record take() { return std::move(*result_); }
    bool number_pending() const { return number_; }

  private:
    bool array_form() const { return top_ == Content::Type::Array; }

    // The library's own description, without its error code and position: ours follows.
    static std::string library_words(std::string_view text) {
        if (text.starts_with('[')) {
            if (auto close = text.find("] "); close != std::string_view::npos) {
                text.remove_prefix(close + 2);
            }
        }
        if (text.starts_with("parse error")) {
            if (auto colon = text.find(": "); colon != std::string_view::npos) {
                text.remove_prefix(colon + 2);
            }
        }
        // The token read so far is left out: in a broken `authenticate` line it is the
        // password, and reader errors are logged.
        std::string out(text);
        if (auto read = out.find("; last read: '"); read != std::string::npos) {
            auto expected = out.rfind("'; expected ");
            out.erase(read, expected != std::string::npos && expected >= read ? expected + 1 - read
                                                                              : std::string::npos);
        }
        return out;
    }

    bool at_tag() const {
        return stack_.empty() && (tag_next_ || (array_form() && !tag_ && values_.empty()));
    }

    bool number(Content::Type type, std::string text) {
        Content c{type};
        c.text.s = std::move(text);
        // The library reads one byte past a number to find its end.
        number_ = true;
        return value(std::move(c));
    }

    bool value(Content&& c) {
        if (depth_ == 0) invalid_type(c, fmt::format("internally tagged enum {}", enum_name_));
        if (!stack_.empty()) {
            stack_.back().items.push_back(std::move(c));
        } else if (at_tag()) {
            judge_tag(c);
        } else {
            values_.push_back(std::move(c));
        }
        number_ = false;
        return true;
    }

    void judge_tag(const Content& c) {
        tag_next_ = false;
        if (c.type != Content::Type::String) invalid_type(c, "variant identifier");
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            if (tags_[i] == c.text.s) {
                tag_ = i;
                return;
            }
        }
        std::string known;
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            known += fmt::format("{}`{}`", i ? ", " : "", tags_[i]);
        }
        std::string found = logform::quoted(c.text.s);
        fail(ReadErrorKind::UnknownVariant,
             fmt::format("unknown variant `{}`, expected one of {}",
                         std::string_view(found).substr(1, found.size() - 2), known));
    }

    bool start(Content::Type type) {
        if (++depth_ > kMaxNesting) fail(ReadErrorKind::RecursionLimit, "recursion limit exceeded");
        if (depth_ == 1) {
            top_ = type;
            return true;
        }
        if (at_tag()) invalid_type(Content{type}, "variant identifier");
        stack_.push_back(Content{type});
        return true;
    }

    bool end() {
        --depth_;
        if (!stack_.empty()) {
            Content c = std::move(stack_.back());
            stack_.pop_back();
            if (!stack_.empty()) {
                stack_.back().items.push_back(std::move(c));
            } else {
                values_.push_back(std::move(c));
            }
            return true;
        }
        if (!tag_) fail(ReadErrorKind::MissingField, "missing field `type`");
        // Judged here, before anything after the value is read, so that a bad field is
        // reported ahead of trailing characters and at the end of the value.
        result_.emplace(decode_(*tag_, Body{array_form(), keys_, values_}));
        return true;
    }

    std::string_view enum_name_;
    std::span<const std::string_view> tags_;
    Decode decode_;
    const Cursor& cursor_;
    int depth_ = 0;
    Content::Type top_ = Content::Type::Null;
    bool tag_next_ = false;  // the last top-level key was `type`
    bool number_ = false;
    std::optional<std::size_t> tag_;
    std::vector<std::string> keys_;  // top-level members other than `type`
    std::vector<Content> values_;    // their values, or the array form's elements after the tag
    std::vector<Content> stack_;     // containers being read inside the body
    std::optional<Record> result_;   // set once the whole value has been read and judged
};

std::string position(const Cursor& cursor, const char* stop) {
    std::size_t line = 1;
    const char* line_start = cursor.begin;
    for (const char* p = cursor.begin; p < stop; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, stop - line_start);
}

template <class Record>
Record read_tagged(std::string_view line, std::string_view enum_name,
                   std::span<const std::string_view> tags,
                   typename TaggedReader<Record>::Decode decode) {
    Cursor cursor{line.data(), line.data() + line.size(), line.data()};
    TaggedReader<Record> reader(enum_name, tags, decode, cursor);
    try {
        TrackedIterator first(line.data(), &cursor);
        TrackedIterator last(line.data() + line.size(), &cursor);
        // Every failure throws, so a parse that returns has produced the record.
        // The library takes a byte-order mark at the start as white space; JSON does not.
        if (line.starts_with("\xEF\xBB\xBF")) {
            cursor.furthest = line.data() + 1;
            throw Failure{ReadErrorKind::Syntax, "expected value"};
        }
        Json::sax_parse(first, last, &reader);
        // The library ends its input at a NUL byte; what stands after the value there is not
        // white space.
        if (!cursor.at_end) {
            cursor.furthest = line.data() + line.find('\0') + 1;
            throw Failure{ReadErrorKind::TrailingCharacters, "trailing characters"};
        }
        return reader.take();
    } catch (Failure& f) {
        const char* stop = cursor.furthest;
        if (reader.number_pending() && !cursor.at_end && stop > cursor.begin) --stop;
        throw ProtocolError(f.kind, f.message + position(cursor, stop));
    }
}

}  // namespace

Request parse_request(std::string_view line) {
    return read_tagged<Request>(line, "Request", kRequestTagTable, decode_request);
}

Response parse_response(std::string_view line) {
    return read_tagged<Response>(line, "Response", kResponseTagTable, decode_response);
}

// ---------------------------------------------------------------------------------------------
// Log forms

std::string log_form(const UserInfo& user) {
    return logform::Record("UserInfo")
        .field("name", logform::quoted(user.name))
        .field("full_name", logform::optional(user.full_name))
        .field("home", logform::quoted(user.home))
        .field("avatar", logform::optional(user.avatar))
        .str();
}

std::string log_form(const SessionInfo& session) {
    return logform::Record("SessionInfo")
        .field("id", logform::quoted(session.id))
        .field("name", logform::quoted(session.name))
        .field("comment", logform::optional(session.comment))
        .field("exec", logform::quoted(session.exec))
        .field("session_type", logform::quoted(session.session_type))
        .str();
}

namespace {

auto render_user = [](const UserInfo& u) { return log_form(u); };
auto render_session = [](const SessionInfo& s) { return log_form(s); };

}  // namespace

std::string log_form(const Request& request) {
    using namespace request;
    return std::visit(
        Overloaded{
            [](const CreateSession& r) {
                return logform::Record("CreateSession")
                    .field("username", logform::quoted(r.username))
                    .str();
            },
            // The password never reaches a log, whatever it is.
            [](const Authenticate&) {
                return logform::Record("Authenticate").field("response", logform::kRedacted).str();
            },
            [](const StartSession& r) {
                return logform::Record("StartSession")
                    .field("cmd", logform::list(r.cmd))
                    .field("session_type", logform::quoted(r.session_type))
                    .field("env", logform::list(r.env))
                    .str();
            },
            [](const CancelSession&) { return std::string("CancelSession"); },
            [](const Shutdown&) { return std::string("Shutdown"); },
            [](const Reboot&) { return std::string("Reboot"); },
            [](const Suspend&) { return std::string("Suspend"); },
            [](const ListSessions&) { return std::string("ListSessions"); },
            [](const ListUsers&) { return std::string("ListUsers"); },
        },
        request);
}

std::string log_form(const Response& response) {
    using namespace response;
    auto message = [](std::string_view name, const std::string& text) {
        return logform::Record(name).field("message", logform::quoted(text)).str();
    };
    return std::visit(Overloaded{
                          [](const Success&) { return std::string("Success"); },
                          [](const AuthPrompt& r) {
                              return logform::Record("AuthPrompt")
                                  .field("prompt", logform::quoted(r.prompt))
                                  .field("echo", logform::boolean(r.echo))
                                  .str();
                          },
                          [&](const AuthInfo& r) { return message("AuthInfo", r.message); },
                          [&](const AuthError& r) { return message("AuthError", r.message); },
                          [&](const response::Error& r) { return message("Error", r.message); },
                          [](const Sessions& r) {
                              return logform::Record("Sessions")
                                  .field("sessions", logform::list_of(r.sessions, render_session))
                                  .str();
                          },
                          [](const Users& r) {
                              return logform::Record("Users")
                                  .field("users", logform::list_of(r.users, render_user))
                                  .str();
                          },
                      },
                      response);
}

}  // namespace kelpdm
