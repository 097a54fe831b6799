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

// ASCII that needs no escape in a JSON string.
bool stands_for_itself(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

// A JSON string; ill-formed UTF-8 becomes U+FFFD, or fails when `strict` (paths must not
// silently change on the way to the greeter).
void put_string(std::string& out, std::string_view s, bool strict = false) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // A run of characters that stand for themselves, the bulk of any text, goes in one piece.
        std::size_t run = i;
        while (run < s.size() && stands_for_itself(s[run])) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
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

// About what a record takes on the line (its texts and the names around them), so that a long
// list is written into one buffer instead of one that grows and is copied again and again.
std::size_t size_of(const std::optional<std::string>& s) {
    return s ? s->size() : 0;
}
std::size_t size_hint(const UserInfo& u) {
    return 64 + u.name.size() + size_of(u.full_name) + u.home.size() + size_of(u.avatar);
}
std::size_t size_hint(const SessionInfo& s) {
    return 80 + s.id.size() + s.name.size() + size_of(s.comment) + s.exec.size() +
           s.session_type.size();
}
template <class T>
std::size_t size_hint(const std::vector<T>& records) {
    std::size_t n = 0;
    for (const T& r : records) n += size_hint(r);
    return n;
}
std::size_t size_hint(const response::Sessions& r) {
    return size_hint(r.sessions);
}
std::size_t size_hint(const response::Users& r) {
    return size_hint(r.users);
}
template <class T>
std::size_t size_hint(const T&) {
    return 0;
}

template <class Variant, std::size_t N>
void put_tagged(std::string& out, const Variant& v, const std::array<std::string_view, N>& tags) {
    const std::size_t rollback = out.size();
    const std::size_t hint = std::visit([](const auto& r) { return size_hint(r); }, v);
    if (hint) out.reserve(out.size() + 32 + hint);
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
//
// The line is read once, front to back, through the JSON library's events, and every value
// goes straight to where it belongs in the record: no tree of the line is built, and a long
// `users` answer costs its texts and little more. What is reported stays what judging the body
// after the whole value would report: the first problem in the order the values stand, given
// at the end of the value, and only once the value has been read in full (a syntax error
// further on is reported instead).

namespace {

// A failure, thrown out of the parse and turned into a ProtocolError with the position.
struct Failure {
    ReadErrorKind kind;
    std::string message;
};

[[noreturn]] void fail(ReadErrorKind kind, std::string message) {
    throw Failure{kind, std::move(message)};
}

// One value as the library reports it; a container is reported at its start.
struct Value {
    enum class Type { Null, Bool, Integer, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    const std::string* text = nullptr;  // a string, or a number as written

    bool container() const { return type == Type::Array || type == Type::Object; }
};

std::string unexpected(const Value& v) {
    switch (v.type) {
        case Value::Type::Null:
            return "null";
        case Value::Type::Bool:
            return fmt::format("boolean `{}`", v.boolean);
        case Value::Type::Integer:
            return fmt::format("integer `{}`", *v.text);
        case Value::Type::Float:
            return fmt::format("floating point `{}`", *v.text);
        case Value::Type::String:
            return "string " + logform::quoted(*v.text);
        case Value::Type::Array:
            return "sequence";
        case Value::Type::Object:
            return "map";
    }
    return "value";
}

Failure type_failure(const Value& v, std::string_view expected) {
    return Failure{ReadErrorKind::InvalidType,
                   fmt::format("invalid type: {}, expected {}", unexpected(v), expected)};
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
    throw type_failure(v, expected);
}

// A text that is wiped when it goes, copies left behind by moves included (short strings live
// inside the object).
struct WipedText {
    std::string s;
    WipedText() = default;
    WipedText(WipedText&&) noexcept = default;
    WipedText& operator=(WipedText&&) noexcept = default;
    ~WipedText() { wipe(s); }
};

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

// ---- where values go ----

enum class Need { Required, Optional, Default };

// The place a field's value goes, which says what the value must be.
using Target = std::variant<std::string*, std::optional<std::string>*, Secret*, bool*,
                            std::vector<std::string>*, std::vector<UserInfo>*,
                            std::vector<SessionInfo>*>;

struct Field {
    std::string_view name;
    Need need = Need::Required;
    Target target;
};

// A record's fields in declaration order, and what its array form is called in errors.
struct Layout {
    static constexpr std::size_t kMaxFields = 5;
    std::string_view record;
    std::array<Field, kMaxFields> fields{};
    std::size_t size = 0;

    Layout(std::string_view name, std::initializer_list<Field> list) : record(name) {
        for (const Field& f : list) fields[size++] = f;
    }
};

constexpr std::string_view record_name(std::type_identity<UserInfo>) {
    return "struct UserInfo";
}
constexpr std::string_view record_name(std::type_identity<SessionInfo>) {
    return "struct SessionInfo";
}

Layout layout_of(UserInfo& u) {
    return {record_name(std::type_identity<UserInfo>{}),
            {{"name", Need::Required, &u.name},
             {"full_name", Need::Optional, &u.full_name},
             {"home", Need::Required, &u.home},
             {"avatar", Need::Optional, &u.avatar}}};
}

Layout layout_of(SessionInfo& s) {
    return {record_name(std::type_identity<SessionInfo>{}),
            {{"id", Need::Required, &s.id},
             {"name", Need::Required, &s.name},
             {"comment", Need::Optional, &s.comment},
             {"exec", Need::Required, &s.exec},
             {"session_type", Need::Required, &s.session_type}}};
}

// The tagged record's alternative, made in `out`, and the layout of its body.
Layout request_body(std::size_t tag, Request& out) {
    using namespace request;
    switch (tag) {
        case 0: {
            auto& r = out.emplace<CreateSession>();
            return {"struct variant Request::CreateSession",
                    {{"username", Need::Required, &r.username}}};
        }
        case 1: {
            auto& r = out.emplace<Authenticate>();
            return {"struct variant Request::Authenticate",
                    {{"response", Need::Required, &r.response}}};
        }
        case 2: {
            auto& r = out.emplace<StartSession>();
            return {"struct variant Request::StartSession",
                    {{"cmd", Need::Required, &r.cmd},
                     {"session_type", Need::Default, &r.session_type},
                     {"env", Need::Default, &r.env}}};
        }
        case 3:
            out.emplace<CancelSession>();
            break;
        case 4:
            out.emplace<Shutdown>();
            break;
        case 5:
            out.emplace<Reboot>();
            break;
        case 6:
            out.emplace<Suspend>();
            break;
        case 7:
            out.emplace<ListSessions>();
            break;
        default:
            out.emplace<ListUsers>();
            break;
    }
    return {"", {}};
}

Layout response_body(std::size_t tag, Response& out) {
    using namespace response;
    switch (tag) {
        case 0:
            out.emplace<Success>();
            return {"", {}};
        case 1: {
            auto& r = out.emplace<AuthPrompt>();
            return {"struct variant Response::AuthPrompt",
                    {{"prompt", Need::Required, &r.prompt}, {"echo", Need::Required, &r.echo}}};
        }
        case 2:
            return {"struct variant Response::AuthInfo",
                    {{"message", Need::Required, &out.emplace<AuthInfo>().message}}};
        case 3:
            return {"struct variant Response::AuthError",
                    {{"message", Need::Required, &out.emplace<AuthError>().message}}};
        case 4:
            return {"struct variant Response::Error",
                    {{"message", Need::Required, &out.emplace<response::Error>().message}}};
        case 5:
            return {"struct variant Response::Sessions",
                    {{"sessions", Need::Required, &out.emplace<Sessions>().sessions}}};
        default:
            return {"struct variant Response::Users",
                    {{"users", Need::Required, &out.emplace<Users>().users}}};
    }
}

std::string elements(std::size_t n) {
    return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

// Takes the values of the body in reading order and puts each where its field says. The first
// problem is kept, not thrown: it is reported once the whole value has been read. From there
// on, and inside values no field takes, only the nesting is followed.
class Decoder {
  public:
    // The body: the members of the tagged object, or the array form's elements after the tag.
    void begin(bool array, const Layout& body) { push(Frame::Kind::Fields, array, body); }

    void key(std::string_view name) {
        if (failure_ || skip_) return;
        Frame& f = top();
        f.pending = kNone;
        for (std::size_t i = 0; i < f.layout.size; ++i) {
            if (f.layout.fields[i].name == name) f.pending = i;
        }
    }

    // A scalar, or the start of a container.
    void value(const Value& v) {
        if (failure_) return;
        if (skip_) {
            if (v.container()) ++skip_;
            return;
        }
        Frame& f = top();
        switch (f.kind) {
            case Frame::Kind::Fields:
                return field_value(f, v);
            case Frame::Kind::Texts:
                if (v.type != Value::Type::String) return failed(type_failure(v, "a string"));
                std::get<std::vector<std::string>*>(f.list)->emplace_back(*v.text);
                return;
            case Frame::Kind::Users:
                return record(*std::get<std::vector<UserInfo>*>(f.list), v);
            case Frame::Kind::Sessions:
                return record(*std::get<std::vector<SessionInfo>*>(f.list), v);
        }
    }

    // The end of a container that value() started.
    void end() {
        if (failure_) return;
        if (skip_) {
            --skip_;
            return;
        }
        if (top().kind == Frame::Kind::Fields) check(top());
        --depth_;
    }

    // The end of the body.
    void finish() {
        if (!failure_) check(top());
    }

    std::optional<Failure>& failure() { return failure_; }

  private:
    static constexpr std::size_t kNone = Layout::kMaxFields;

    struct Frame {
        enum class Kind { Fields, Texts, Users, Sessions };
        Kind kind = Kind::Fields;
        bool array = false;
        Layout layout{"", {}};                  // Fields
        Target list;                            // the others: the list the elements go to
        std::array<bool, Layout::kMaxFields> seen{};
        std::size_t count = 0;                  // elements so far, in the array form
        std::size_t pending = kNone;            // the field the member after the key is for
    };

    Frame& top() { return stack_[depth_ - 1]; }

    void push(Frame::Kind kind, bool array, const Layout& layout, Target list = {}) {
        // Fields hold texts, booleans, texts' lists and lists of records, which hold texts:
        // no deeper frame than these is ever needed.
        Frame& f = stack_[depth_++];
        f.kind = kind;
        f.array = array;
        f.layout = layout;
        f.list = list;
        f.seen = {};
        f.count = 0;
        f.pending = kNone;
    }

    void failed(Failure f) { failure_ = std::move(f); }

    void ignore(const Value& v) {
        if (v.container()) skip_ = 1;
    }

    void field_value(Frame& f, const Value& v) {
        std::size_t i;
        if (f.array) {
            i = f.count++;
            if (i >= f.layout.size) return ignore(v);
        } else {
            i = f.pending;
            f.pending = kNone;
            if (i == kNone) return ignore(v);
            if (f.seen[i]) {
                return failed({ReadErrorKind::DuplicateField,
                               fmt::format("duplicate field `{}`", f.layout.fields[i].name)});
            }
            f.seen[i] = true;
        }
        std::visit([&](auto* to) { put(to, v); }, f.layout.fields[i].target);
    }

    void put(std::string* to, const Value& v) {
        if (v.type != Value::Type::String) return failed(type_failure(v, "a string"));
        to->assign(*v.text);
    }
    void put(std::optional<std::string>* to, const Value& v) {
        if (v.type == Value::Type::Null) return;
        if (v.type != Value::Type::String) return failed(type_failure(v, "a string"));
        to->emplace(*v.text);
    }
    void put(Secret* to, const Value& v) {
        if (v.type != Value::Type::String) return failed(type_failure(v, "a string"));
        *to = Secret(std::string_view(*v.text));
    }
    void put(bool* to, const Value& v) {
        if (v.type != Value::Type::Bool) return failed(type_failure(v, "a boolean"));
        *to = v.boolean;
    }
    template <class T>
    void put(std::vector<T>* to, const Value& v) {
        if (v.type != Value::Type::Array) return failed(type_failure(v, "a sequence"));
        const Frame::Kind kind = std::is_same_v<T, UserInfo>      ? Frame::Kind::Users
                                 : std::is_same_v<T, SessionInfo> ? Frame::Kind::Sessions
                                                                  : Frame::Kind::Texts;
        push(kind, true, Layout{"", {}}, to);
    }

    template <class T>
    void record(std::vector<T>& list, const Value& v) {
        if (!v.container()) return failed(type_failure(v, record_name(std::type_identity<T>{})));
        push(Frame::Kind::Fields, v.type == Value::Type::Array, layout_of(list.emplace_back()));
    }

    // What is missing or left over once a record's body has ended.
    void check(const Frame& f) {
        const Layout& l = f.layout;
        if (!f.array) {
            for (std::size_t i = 0; i < l.size; ++i) {
                if (!f.seen[i] && l.fields[i].need == Need::Required) {
                    return failed({ReadErrorKind::MissingField,
                                   fmt::format("missing field `{}`", l.fields[i].name)});
                }
            }
            return;
        }
        for (std::size_t i = f.count; i < l.size; ++i) {
            if (l.fields[i].need != Need::Default) {
                return failed({ReadErrorKind::InvalidLength,
                               fmt::format("invalid length {}, expected {} with {}", i, l.record,
                                           elements(l.size))});
            }
        }
        if (f.count > l.size) {
            failed({ReadErrorKind::InvalidLength,
                    fmt::format("invalid length {}, expected {} in sequence", f.count,
                                elements(l.size))});
        }
    }

    std::array<Frame, 4> stack_;
    std::size_t depth_ = 0;
    int skip_ = 0;  // containers open inside a value that no field takes
    std::optional<Failure> failure_;
};

// ---- the library's events ----

using Json = nlohmann::json;

// Turns the library's events into values for `Sink` (on_value, on_start, on_end, on_key). A
// request may carry a password, so with `wipe_texts` every text the library read is wiped in
// its buffer once it has been taken; an answer never does, and its texts are left alone.
template <class Sink>
class Events {
  public:
    explicit Events(bool wipe_texts) : wipe_texts_(wipe_texts) {}

    bool null() { return sink().on_value(Value{}); }
    bool boolean(bool v) { return sink().on_value(Value{Value::Type::Bool, v}); }
    bool number_integer(Json::number_integer_t v) {
        number_ = std::to_string(v);
        return sink().on_number(Value{Value::Type::Integer, false, &number_});
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        number_ = std::to_string(v);
        return sink().on_number(Value{Value::Type::Integer, false, &number_});
    }
    bool number_float(Json::number_float_t, const std::string& text) {
        return sink().on_number(Value{Value::Type::Float, false, &text});
    }
    bool string(std::string& v) {
        struct WipeAfter {
            std::string& text;
            bool on;
            ~WipeAfter() {
                if (on) wipe(text);
            }
        } wipe_after{v, wipe_texts_};
        return sink().on_value(Value{Value::Type::String, false, &v});
    }
    bool binary(Json::binary_t&) { return sink().on_value(Value{}); }  // not produced by JSON text
    bool start_object(std::size_t) { return sink().on_start(Value::Type::Object); }
    bool start_array(std::size_t) { return sink().on_start(Value::Type::Array); }
    bool end_object() { return sink().on_end(); }
    bool end_array() { return sink().on_end(); }
    bool key(std::string& name) { return sink().on_key(name); }

  protected:
    bool wipe_texts_;

  private:
    Sink& sink() { return static_cast<Sink&>(*this); }
    std::string number_;
};

// Reads a member that stood before `type` again from the line, into the decoder, once the tag
// is known. The text was read once already, so it holds no syntax error.
class Replay : public Events<Replay> {
  public:
    Replay(Decoder& decoder, bool wipe_texts) : Events(wipe_texts), decoder_(decoder) {}
    bool on_value(const Value& v) {
        decoder_.value(v);
        return true;
    }
    bool on_number(const Value& v) { return on_value(v); }
    bool on_start(Value::Type type) { return on_value(Value{type}); }
    bool on_end() {
        decoder_.end();
        return true;
    }
    bool on_key(const std::string& name) {
        decoder_.key(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    Decoder& decoder_;
};

// A member that stands before `type`: where it goes is known only with the tag. A scalar is
// kept (wiped when it goes: it may be a password); a container is read again from the line.
struct Held {
    std::string key;
    Value::Type type = Value::Type::Null;
    bool boolean = false;
    WipedText text;
    const char* begin = nullptr;
    const char* end = nullptr;
};

// Reads one tagged record. The tag is judged the moment it is read; the body goes through the
// decoder and is judged, as a whole, once the whole value has been read.
template <class Record>
class TaggedReader : public Events<TaggedReader<Record>> {
  public:
    using Body = Layout (*)(std::size_t tag, Record& out);

    TaggedReader(std::string_view enum_name, std::span<const std::string_view> tags, Body body,
                 const Cursor& cursor, bool wipe_texts)
        : Events<TaggedReader>(wipe_texts),
          enum_name_(enum_name),
          tags_(tags),
          body_(body),
          cursor_(cursor) {}

    bool on_number(const Value& v) {
        // The library reads one byte past a number to find its end.
        number_ = true;
        return on_value(v);
    }

    bool on_value(const Value& v) {
        if (depth_ == 0) invalid_type(v, fmt::format("internally tagged enum {}", enum_name_));
        if (depth_ == 1 && at_tag()) {
            judge_tag(v);
        } else if (tag_) {
            decoder_.value(v);
        } else if (depth_ == 1) {
            Held& h = held_.back();
            h.type = v.type;
            h.boolean = v.boolean;
            if (v.text) h.text.s = *v.text;
        }
        number_ = false;
        return true;
    }

    bool on_start(Value::Type type) {
        if (++depth_ > kMaxNesting) fail(ReadErrorKind::RecursionLimit, "recursion limit exceeded");
        if (depth_ == 1) {
            array_ = type == Value::Type::Array;
            return true;
        }
        if (depth_ == 2 && at_tag()) invalid_type(Value{type}, "variant identifier");
        if (tag_) {
            decoder_.value(Value{type});
        } else if (depth_ == 2) {
            held_.back().begin = cursor_.furthest - 1;
        }
        return true;
    }

    bool on_end() {
        if (depth_ == 1) {
            depth_ = 0;
            if (!tag_) fail(ReadErrorKind::MissingField, "missing field `type`");
            // Judged here, before anything after the value is read, so that a bad field is
            // reported ahead of trailing characters and at the end of the value.
            decoder_.finish();
            if (decoder_.failure()) throw std::move(*decoder_.failure());
            done_ = true;
            return true;
        }
        if (tag_) {
            decoder_.end();
        } else if (depth_ == 2) {
            held_.back().end = cursor_.furthest;
        }
        --depth_;
        return true;
    }

    bool on_key(const std::string& name) {
        if (depth_ > 1) {
            if (tag_) decoder_.key(name);
        } else if (name == "type") {
            if (tag_) fail(ReadErrorKind::DuplicateField, "duplicate field `type`");
            tag_next_ = true;
        } else if (tag_) {
            decoder_.key(name);
        } else {
            held_.emplace_back().key = name;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (done_) fail(ReadErrorKind::TrailingCharacters, "trailing characters");
        // The library reports a NUL byte as the end of the input, which it is not.
        if (!cursor_.at_end && cursor_.furthest > cursor_.begin && cursor_.furthest[-1] == '\0') {
            fail(ReadErrorKind::Syntax, "unexpected NUL byte");
        }
        fail(cursor_.at_end ? ReadErrorKind::Eof : ReadErrorKind::Syntax, library_words(ex.what()));
    }

    Record take() { return std::move(record_); }
    bool number_pending() const { return number_; }

  private:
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

    // The next value at the top is the tag: the one after the key `type`, or the array
    // form's first element.
    bool at_tag() const { return tag_next_ || (array_ && !tag_); }

    void judge_tag(const Value& v) {
        tag_next_ = false;
        if (v.type != Value::Type::String) invalid_type(v, "variant identifier");
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            if (tags_[i] == *v.text) {
                tag_ = i;
                decoder_.begin(array_, body_(i, record_));
                replay_held();
                return;
            }
        }
        std::string known;
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            known += fmt::format("{}`{}`", i ? ", " : "", tags_[i]);
        }
        std::string found = logform::quoted(*v.text);
        fail(ReadErrorKind::UnknownVariant,
             fmt::format("unknown variant `{}`, expected one of {}",
                         std::string_view(found).substr(1, found.size() - 2), known));
    }

    // The members before the tag, in the order they stood.
    void replay_held() {
        for (Held& h : held_) {
            decoder_.key(h.key);
            if (h.begin) {
                Replay replay(decoder_, this->wipe_texts_);
                Json::sax_parse(h.begin, h.end, &replay);
            } else {
                decoder_.value(Value{h.type, h.boolean, &h.text.s});
            }
        }
        held_.clear();
    }

    std::string_view enum_name_;
    std::span<const std::string_view> tags_;
    Body body_;
    const Cursor& cursor_;
    int depth_ = 0;
    bool array_ = false;     // the array form
    bool tag_next_ = false;  // the last top-level key was `type`
    bool number_ = false;
    bool done_ = false;  // the whole value has been read and judged
    std::optional<std::size_t> tag_;
    std::vector<Held> held_;
    Decoder decoder_;
    Record record_;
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
                   std::span<const std::string_view> tags, typename TaggedReader<Record>::Body body,
                   bool wipe_texts) {
    Cursor cursor{line.data(), line.data() + line.size(), line.data()};
    TaggedReader<Record> reader(enum_name, tags, body, cursor, wipe_texts);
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

// A request may carry the password (`authenticate`); an answer carries none.
Request parse_request(std::string_view line) {
    return read_tagged<Request>(line, "Request", kRequestTagTable, request_body, true);
}

Response parse_response(std::string_view line) {
    return read_tagged<Response>(line, "Response", kResponseTagTable, response_body, false);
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
