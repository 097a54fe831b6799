// The records that cross the daemon's socket and their one-line JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelpdm/error.hpp"
#include "kelpdm/secret.hpp"

namespace kelpdm {

// The session type a `start_session` without one gets: "x11".
std::string default_session_type();

struct UserInfo {
    std::string name;
    std::optional<std::string> full_name;
    std::string home;                   // a path: may hold bytes that are not UTF-8
    std::optional<std::string> avatar;  // a path too
    bool operator==(const UserInfo&) const = default;
};

struct SessionInfo {
    std::string id;
    std::string name;
    std::optional<std::string> comment;
    std::string exec;
    std::string session_type;
    bool operator==(const SessionInfo&) const = default;
};

namespace request {
struct CreateSession {
    std::string username;
    bool operator==(const CreateSession&) const = default;
};
struct Authenticate {
    Secret response;  // the typed password
    bool operator==(const Authenticate&) const = default;
};
struct StartSession {
    std::vector<std::string> cmd;
    std::string session_type = default_session_type();
    std::vector<std::string> env;
    bool operator==(const StartSession&) const = default;
};
#define KELPDM_EMPTY_RECORD(Name)                     \
    struct Name {                                     \
        bool operator==(const Name&) const = default; \
    }
KELPDM_EMPTY_RECORD(CancelSession);
KELPDM_EMPTY_RECORD(Shutdown);
KELPDM_EMPTY_RECORD(Reboot);
KELPDM_EMPTY_RECORD(Suspend);
KELPDM_EMPTY_RECORD(ListSessions);
KELPDM_EMPTY_RECORD(ListUsers);
}  // namespace request

// Variant order is the declaration order: the order tags are listed in reader errors.
using Request = std::variant<request::CreateSession, request::Authenticate, request::StartSession,
                             request::CancelSession, request::Shutdown, request::Reboot,
                             request::Suspend, request::ListSessions, request::ListUsers>;

namespace response {
KELPDM_EMPTY_RECORD(Success);
struct AuthPrompt {
    std::string prompt;
    bool echo = false;
    bool operator==(const AuthPrompt&) const = default;
};
struct AuthInfo {
    std::string message;
    bool operator==(const AuthInfo&) const = default;
};
struct AuthError {
    std::string message;
    bool operator==(const AuthError&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Sessions {
    std::vector<SessionInfo> sessions;
    bool operator==(const Sessions&) const = default;
};
struct Users {
    std::vector<UserInfo> users;
    bool operator==(const Users&) const = default;
};
}  // namespace response
#undef KELPDM_EMPTY_RECORD

using Response =
    std::variant<response::Success, response::AuthPrompt, response::AuthInfo, response::AuthError,
                 response::Error, response::Sessions, response::Users>;

// Compact JSON, `type` first, members in declaration order, no newline. Throws Error
// ("path contains invalid UTF-8 characters") for a path that is not UTF-8; a text that is not
// UTF-8 is written with U+FFFD in place of the bad bytes.
void write_json(std::string& out, const Request& request);
void write_json(std::string& out, const Response& response);
std::string to_json(const Request& request);
std::string to_json(const Response& response);

// What went wrong when a line was read as a record; the message says where.
enum class ReadErrorKind {
    Syntax,              // malformed JSON
    Eof,                 // the line ended inside a value, or before one began
    TrailingCharacters,  // more than white space after the value
    InvalidType,         // a value of the wrong type
    MissingField,
    DuplicateField,
    UnknownVariant,  // a tag that is not in the table
    InvalidLength,   // an array form with too few or too many elements
    RecursionLimit,  // values nested deeper than kMaxNesting
};

// Deeper nesting than any record has is refused before it costs memory or stack.
inline constexpr int kMaxNesting = 128;

// The reader's error: kind Protocol, with the category for callers that need it.
class ProtocolError : public Error {
  public:
    ProtocolError(ReadErrorKind category, std::string message)
        : Error(ErrorKind::Protocol, std::move(message)), category_(category) {}
    ReadErrorKind category() const noexcept { return category_; }

  private:
    ReadErrorKind category_;
};

// Reads one line (the newline, a carriage return and other JSON white space around the value
// are allowed). Throws ProtocolError with the reader's message on any problem; the first
// problem in reading order is the one reported.
Request parse_request(std::string_view line);
Response parse_response(std::string_view line);

// Log forms: `CreateSession { username: "alice" }`, `Authenticate { response: "[REDACTED]" }`.
std::string log_form(const Request& request);
std::string log_form(const Response& response);
std::string log_form(const UserInfo& user);
std::string log_form(const SessionInfo& session);

}  // namespace kelpdm
