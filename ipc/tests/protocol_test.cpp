/*
 * Checks the line protocol end to end. parse_request and parse_response turn one JSON line into a
 * Request or Response variant, taking either an object tagged by "type" or an array whose first
 * element is the tag and whose remaining elements fill the fields in order. A rejected line throws
 * ProtocolError with a ReadErrorKind category and a message ending in " at line N column M".
 * to_json and write_json emit compact objects in a fixed field order, and parsing that output
 * gives back an equal value. log_form renders values for logs, with authentication responses
 * redacted.
 */
#include "kelpdm/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelpdm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- reading: outcomes that are records ----

struct GoodRequest {
    // The raw input exactly as handed to the parser. It may carry a trailing "\n" or "\r\n" and
    // surrounding blanks.
    std::string line;
    // A factory rather than a stored value, so each test run builds its own expected Request at
    // comparison time.
    std::function<Request()> expected;
};

// Defaults match what the parser fills in when "session_type" or "env" is left out. For example,
// {"type":"start_session","cmd":["a"]} must equal start_session({"a"}), which has type "x11" and
// an empty env.
Request start_session(std::vector<std::string> cmd, std::string type = "x11",
                      std::vector<std::string> env = {}) {
    // Aggregate order is cmd, session_type, env, the same order the array form uses:
    // ["start_session",["a"],"wayland"] sets cmd, then session_type.
    return request::StartSession{std::move(cmd), std::move(type), std::move(env)};
}

// Each GoodRequest runs as its own test, so one unreadable line does not hide the others.
class ReadsRequest : public ::testing::TestWithParam<GoodRequest> {};

TEST_P(ReadsRequest, AsExpected) {
    // Streams the input line into the failure text so a failing case can be identified from its
    // JSON.
    EXPECT_EQ(parse_request(GetParam().line), GetParam().expected()) << GetParam().line;
}

// These cases show that unknown keys are skipped whatever they hold, including nested arrays and
// nulls. Key order is free, the tag may come last, and a key such as "type2" is not taken for the
// tag.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadsRequest,
    ::testing::Values(
        GoodRequest{R"({"type":"list_users","extra":1})", [] { return request::ListUsers{}; }},
        GoodRequest{R"({"type":"list_sessions","x":{"deep":[1,2,{"a":null}]}})",
                    [] { return request::ListSessions{}; }},
        GoodRequest{R"({"username":"alice","type":"create_session"})",
                    [] { return request::CreateSession{"alice"}; }},
        GoodRequest{R"({"type":"create_session","username":"alice","other":5})",
                    [] { return request::CreateSession{"alice"}; }},
        GoodRequest{R"({"type":"authenticate","response":"hunter2"})",
                    [] { return request::Authenticate{Secret(std::string_view("hunter2"))}; }},
        GoodRequest{R"({"type":"start_session","cmd":["a"]})", [] { return start_session({"a"}); }},
        GoodRequest{R"({"type":"start_session","cmd":[]})", [] { return start_session({}); }},
        GoodRequest{R"({"type":"start_session","cmd":["a","b"],"session_type":"wayland",)"
                    R"("env":["X=1"]})",
                    [] {
                        // All three fields are given explicitly, so neither default is involved in
                        // this case.
                        return start_session({"a", "b"}, "wayland", {"X=1"});
                    }},
        GoodRequest{R"({"type":"cancel_session"})", [] { return request::CancelSession{}; }},
        GoodRequest{R"({"type":"shutdown"})", [] { return request::Shutdown{}; }},
        GoodRequest{R"({"type":"reboot"})", [] { return request::Reboot{}; }},
        GoodRequest{R"({"type":"suspend","type2":"x"})", [] { return request::Suspend{}; }},
        // Array form.
        GoodRequest{R"(["create_session","alice"])",
                    [] { return request::CreateSession{"alice"}; }},
        GoodRequest{R"(["start_session",["a"]])", [] { return start_session({"a"}); }},
        GoodRequest{R"(["start_session",["a"],"wayland"])",
                    [] { return start_session({"a"}, "wayland"); }},
        GoodRequest{R"(["shutdown"])", [] { return request::Shutdown{}; }},
        // Framing leftovers and white space around the value.
        GoodRequest{"{\"type\":\"reboot\"}\n", [] { return request::Reboot{}; }},
        GoodRequest{"{\"type\":\"reboot\"}\r\n", [] { return request::Reboot{}; }},
        GoodRequest{" \t{ \"type\" : \"reboot\" } \r\n", [] { return request::Reboot{}; }},
        // Escapes are read into the text they stand for.
        GoodRequest{R"({"type":"create_session","username":"a\n\u00e9\ud83d\ude00\/"})",
                    [] { return request::CreateSession{"a\n\xc3\xa9\xf0\x9f\x98\x80/"}; }},
        GoodRequest{R"({"typ\u0065":"reboot"})", [] { return request::Reboot{}; }}));

// Response counterpart of GoodRequest: an input line paired with a factory for the value it must
// parse to.
struct GoodResponse {
    std::string line;
    std::function<Response()> expected;
};

// One test per GoodResponse case, compared with EXPECT_EQ on the whole Response variant.
class ReadsResponse : public ::testing::TestWithParam<GoodResponse> {};

TEST_P(ReadsResponse, AsExpected) {
    // Streams the input line into the failure text, as the request suite does.
    EXPECT_EQ(parse_response(GetParam().line), GetParam().expected()) << GetParam().line;
}

// Both optionals are empty. An object that leaves out "avatar" altogether (the first "users" case)
// must still equal this value, so a missing avatar reads as nullopt.
UserInfo alice() {
    return UserInfo{"alice", std::nullopt, "/home/alice", std::nullopt};
}

// Here an unknown "uid" key inside a user is skipped, records may arrive as 4-element arrays, and
// an empty "users" list equals a default-constructed Users.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadsResponse,
    ::testing::Values(
        GoodResponse{R"({"type":"success"})", [] { return response::Success{}; }},
        GoodResponse{"{\"type\":\"success\"}\r\n", [] { return response::Success{}; }},
        GoodResponse{R"({"type":"auth_prompt","prompt":"Password:","echo":false})",
                     [] {
                         // Field order is prompt, then echo, and it stays the same when the JSON
                         // keys come in reverse (next case).
                         return response::AuthPrompt{"Password:", false};
                     }},
        GoodResponse{R"({"echo":true,"prompt":"Login:","type":"auth_prompt"})",
                     [] {
                         return response::AuthPrompt{"Login:", true};
                     }},
        GoodResponse{R"({"type":"auth_info","message":"hi"})",
                     [] { return response::AuthInfo{"hi"}; }},
        GoodResponse{R"({"type":"auth_error","message":"no"})",
                     [] { return response::AuthError{"no"}; }},
        GoodResponse{R"({"type":"error","message":"Not authenticated"})",
                     [] { return response::Error{"Not authenticated"}; }},
        GoodResponse{R"({"type":"users","users":[{"name":"alice","full_name":null,)"
                     R"("home":"/home/alice"}]})",
                     [] { return response::Users{{alice()}}; }},
        GoodResponse{
            R"({"type":"users","users":[{"name":"bob","full_name":"Bob B",)"
            R"("home":"/home/bob","avatar":"/home/bob/.face","uid":1001}]})",
            [] {
                // Every optional is present here, and the extra "uid" key has no place in
                // UserInfo.
                return response::Users{{UserInfo{"bob", "Bob B", "/home/bob", "/home/bob/.face"}}};
            }},
        GoodResponse{R"({"type":"users","users":[["alice",null,"/home/alice",null]]})",
                     [] { return response::Users{{alice()}}; }},
        GoodResponse{R"({"type":"users","users":[]})", [] { return response::Users{}; }},
        GoodResponse{R"({"type":"sessions","sessions":[{"id":"mydesktop","name":"My Desktop",)"
                     R"("comment":null,"exec":"mydesktop-start --x11","session_type":"x11"}]})",
                     [] {
                         // A JSON null "comment" reads as std::nullopt.
                         return response::Sessions{
                             {SessionInfo{"mydesktop", "My Desktop", std::nullopt,
                                          "mydesktop-start --x11", "x11"}}};
                     }},
        GoodResponse{
            R"(["sessions",[["w","W","c","w-start","wayland"]]])",
            [] {
                // The array form of SessionInfo is positional: id, name, comment, exec,
                // session_type.
                return response::Sessions{{SessionInfo{"w", "W", "c", "w-start", "wayland"}}};
            }},
        GoodResponse{R"(["auth_prompt","Password:",false])",
                     [] {
                         // Array form of a two-field variant: prompt, then echo.
                         return response::AuthPrompt{"Password:", false};
                     }},
        GoodResponse{R"(["success"])", [] { return response::Success{}; }}));

// ---- reading: failures ----

struct BadLine {
    // The input line; it may hold NUL bytes when built with the s suffix.
    std::string line;
    // The category ProtocolError::category() must report, that is, the first problem the reader
    // meets.
    ReadErrorKind kind;
    // Substrings are checked one by one with HasSubstr, so an empty list checks only the category
    // and the position suffix.
    std::vector<std::string> texts;  // what the message must hold (the fixed parts)
};

// googletest finds this overload by argument-dependent lookup and uses it to print a failing
// parameter as its input line.
void PrintTo(const BadLine& c, std::ostream* os) {
    *os << c.line;
}

// Runs parse and requires a ProtocolError. Any other exception type is not caught and propagates
// out of the test, so it fails the test too.
void expect_failure(const BadLine& c, const std::function<void()>& parse) {
    try {
        parse();
        // Reached only when parse returned normally.
        ADD_FAILURE() << "no error for " << c.line;
    } catch (const ProtocolError& e) {
        // ProtocolError reports the general ErrorKind::Protocol; the finer reason is in
        // category().
        EXPECT_EQ(e.kind(), ErrorKind::Protocol);
        EXPECT_EQ(e.category(), c.kind) << e.message();
        // Each expected fragment is checked independently, so their order within the message is
        // not tested.
        for (const auto& text : c.texts) EXPECT_THAT(e.message(), HasSubstr(text));
        // Anchored with $, so the position must end the message. Line and column are both required
        // even for an empty input.
        EXPECT_THAT(e.message(), ::testing::ContainsRegex(" at line [0-9]+ column [0-9]+$"));
    }
}

class RejectsRequest : public ::testing::TestWithParam<BadLine> {};

// Many of these lines break more than one rule; the expected category belongs to whichever problem
// the reader reaches first.
TEST_P(RejectsRequest, WithTheFirstProblem) {
    expect_failure(GetParam(), [&] { parse_request(GetParam().line); });
}

using K = ReadErrorKind;

INSTANTIATE_TEST_SUITE_P(
    Lines, RejectsRequest,
    ::testing::Values(
        BadLine{"", K::Eof, {}}, BadLine{"   \r\n", K::Eof, {}},
        BadLine{"\n", K::Eof, {"line 2 column 0"}}, BadLine{R"({"type":"shutdown")", K::Eof, {}},
        BadLine{R"({"type":"create_session","username":"ali)", K::Eof, {}},
        BadLine{"tru", K::Eof, {}}, BadLine{R"({"type":"shutdown",})", K::Syntax, {}},
        BadLine{R"({"type":"shutdown" x})", K::Syntax, {}},
        BadLine{"{\"type\":\"create_session\",\"username\":\"a\x01\"}", K::Syntax, {}},
        BadLine{R"({"type":1e999})", K::Syntax, {}}, BadLine{R"({type:"shutdown"})", K::Syntax, {}},
        BadLine{R"({"type":"shutdown"}{"type":"shutdown"})", K::TrailingCharacters, {"column 20"}},
        BadLine{R"({"type":"shutdown"} x)", K::TrailingCharacters, {"column 21"}},
        BadLine{R"("list_users")",
                K::InvalidType,
                {R"(string "list_users")", "internally tagged enum Request", "column 12"}},
        BadLine{"12", K::InvalidType, {"integer `12`", "internally tagged enum Request"}},
        BadLine{"null", K::InvalidType, {"internally tagged enum Request"}},
        BadLine{"true", K::InvalidType, {"internally tagged enum Request"}},
        BadLine{"{}", K::MissingField, {"`type`"}}, BadLine{"[]", K::MissingField, {"`type`"}},
        BadLine{R"({"username":"alice"})", K::MissingField, {"`type`"}},
        BadLine{
            R"({"type":"shutdown","type":"shutdown"})", K::DuplicateField, {"`type`", "column 25"}},
        // The tag's problems come the moment it is read, ahead of later syntax errors.
        BadLine{R"({"type":"shutdown","type":)", K::DuplicateField, {"`type`"}},
        BadLine{R"({"type":12,@@@)",
                K::InvalidType,
                {"integer `12`", "variant identifier", "column 10"}},
        BadLine{R"({"type":null})", K::InvalidType, {"variant identifier"}},
        BadLine{R"({"type":{"a":1}})", K::InvalidType, {"map", "variant identifier"}},
        BadLine{R"({"type":["shutdown"]})", K::InvalidType, {"sequence", "variant identifier"}},
        BadLine{R"([1])", K::InvalidType, {"integer `1`", "variant identifier"}},
        BadLine{R"({"type":"bogus",@@@)", K::UnknownVariant, {"`bogus`", "column 15"}},
        BadLine{R"({"type":"Shutdown"})",
                K::UnknownVariant,
                {"`Shutdown`",
                 "`create_session`, `authenticate`, `start_session`, "
                 "`cancel_session`, `shutdown`, `reboot`, `suspend`, "
                 "`list_sessions`, `list_users`"}},
        BadLine{R"(["bogus"])", K::UnknownVariant, {"`bogus`"}},
        // Fields are judged after the whole value; within it, in the order they stand.
        BadLine{R"({"type":"start_session"})", K::MissingField, {"`cmd`", "column 24"}},
        BadLine{R"({"type":"create_session"})", K::MissingField, {"`username`"}},
        BadLine{R"({"type":"authenticate"})", K::MissingField, {"`response`"}},
        BadLine{R"({"type":"start_session","cmd":["a"],"session_type":null})",
                K::InvalidType,
                {"null", "a string"}},
        BadLine{R"({"type":"start_session","cmd":["a"],"env":null})",
                K::InvalidType,
                {"null", "a sequence"}},
        BadLine{R"({"type":"start_session","cmd":"a b"})",
                K::InvalidType,
                {R"(string "a b")", "a sequence"}},
        BadLine{R"({"type":"start_session","cmd":["a",1]})",
                K::InvalidType,
                {"integer `1`", "a string"}},
        BadLine{R"({"type":"start_session","cmd":[],"cmd":[]})", K::DuplicateField, {"`cmd`"}},
        BadLine{R"({"type":"start_session","cmd":5,"cmd":[]})", K::InvalidType, {"integer `5`"}},
        BadLine{R"({"type":"start_session","cmd":[],"cmd":5})", K::DuplicateField, {"`cmd`"}},
        BadLine{R"({"type":"create_session","username":1.5})",
                K::InvalidType,
                {"floating point `1.5`", "a string"}},
        BadLine{
            R"({"type":"create_session","username":null})", K::InvalidType, {"null", "a string"}},
        BadLine{R"({"type":"shutdown"} )"
                R"({"type":"create_session"})",
                K::TrailingCharacters,
                {}},
        BadLine{R"({"type":"create_session"} x)", K::MissingField, {"`username`"}},
        // Array form lengths.
        BadLine{R"(["start_session"])",
                K::InvalidLength,
                {"struct variant Request::StartSession with 3 elements"}},
        BadLine{R"(["create_session"])",
                K::InvalidLength,
                {"struct variant Request::CreateSession with 1 element"}},
        BadLine{R"(["authenticate"])",
                K::InvalidLength,
                {"struct variant Request::Authenticate with 1 element"}},
        BadLine{R"(["shutdown",1])", K::InvalidLength, {}},
        BadLine{R"(["create_session","a","b"])", K::InvalidLength, {}},
        BadLine{R"(["start_session",["a"],"x11",[],1])", K::InvalidLength, {}},
        BadLine{R"(["start_session",["a"],null])", K::InvalidType, {"null", "a string"}}));

// Reuses BadLine and expect_failure against parse_response.
class RejectsResponse : public ::testing::TestWithParam<BadLine> {};

TEST_P(RejectsResponse, WithTheFirstProblem) {
    // Captures by reference; GetParam() stays valid for the whole test body.
    expect_failure(GetParam(), [&] { parse_response(GetParam().line); });
}

// The unknown-variant message lists every Response tag in a fixed order. A missing "echo" is
// reported at column 43, the closing brace of the object, after "prompt" was read. Nested records
// give their own struct names and expected lengths (4 for UserInfo, 5 for SessionInfo).
INSTANTIATE_TEST_SUITE_P(
    Lines, RejectsResponse,
    ::testing::Values(
        BadLine{R"("success")", K::InvalidType, {"internally tagged enum Response"}},
        BadLine{R"({"type":"list_users"})",
                K::UnknownVariant,
                {"`list_users`",
                 "`success`, `auth_prompt`, `auth_info`, `auth_error`, `error`, "
                 "`sessions`, `users`"}},
        BadLine{R"({"type":"auth_prompt","prompt":"Password:"})",
                K::MissingField,
                {"`echo`", "column 43"}},
        BadLine{R"({"type":"auth_prompt","echo":false})", K::MissingField, {"`prompt`"}},
        BadLine{R"({"type":"auth_prompt"})", K::MissingField, {"`prompt`"}},
        BadLine{R"({"type":"auth_prompt","prompt":"Password:","echo":0})",
                K::InvalidType,
                {"integer `0`", "a boolean"}},
        BadLine{R"({"type":"auth_prompt","prompt":"P","echo":"false"})",
                K::InvalidType,
                {R"(string "false")", "a boolean"}},
        BadLine{R"({"type":"error"})", K::MissingField, {"`message`"}},
        BadLine{R"({"type":"auth_info","message":false})", K::InvalidType, {"a string"}},
        BadLine{R"({"type":"users"})", K::MissingField, {"`users`"}},
        BadLine{R"({"type":"users","users":null})", K::InvalidType, {"a sequence"}},
        BadLine{R"({"type":"users","users":{}})", K::InvalidType, {"map", "a sequence"}},
        BadLine{R"({"type":"users","users":["alice"]})",
                K::InvalidType,
                {R"(string "alice")", "struct UserInfo"}},
        BadLine{R"({"type":"users","users":[{"name":"alice"}]})", K::MissingField, {"`home`"}},
        BadLine{R"({"type":"users","users":[{"home":"/"}]})", K::MissingField, {"`name`"}},
        BadLine{R"({"type":"users","users":[{"name":"a","home":"/","name":"b"}]})",
                K::DuplicateField,
                {"`name`"}},
        BadLine{R"({"type":"users","users":[{"name":"a","home":"/","avatar":1}]})",
                K::InvalidType,
                {"integer `1`", "a string"}},
        BadLine{R"({"type":"users","users":[["alice",null,"/home/alice"]]})",
                K::InvalidLength,
                {"struct UserInfo with 4 elements"}},
        BadLine{R"({"type":"users","users":[["a",null,"/",null,5]]})", K::InvalidLength, {}},
        BadLine{R"({"type":"sessions","sessions":[1]})",
                K::InvalidType,
                {"integer `1`", "struct SessionInfo"}},
        BadLine{R"({"type":"sessions","sessions":[["a","A",null,"a"]]})",
                K::InvalidLength,
                {"struct SessionInfo with 5 elements"}},
        BadLine{R"({"type":"sessions","sessions":[{"id":"a","name":"A","exec":"a"}]})",
                K::MissingField,
                {"`session_type`"}},
        BadLine{R"(["auth_prompt","Password:"])",
                K::InvalidLength,
                {"struct variant Response::AuthPrompt with 2 elements"}},
        BadLine{R"(["auth_info"])",
                K::InvalidLength,
                {"struct variant Response::AuthInfo with 1 element"}},
        BadLine{R"(["auth_error"])",
                K::InvalidLength,
                {"struct variant Response::AuthError with 1 element"}},
        BadLine{
            R"(["error"])", K::InvalidLength, {"struct variant Response::Error with 1 element"}},
        BadLine{R"(["sessions"])",
                K::InvalidLength,
                {"struct variant Response::Sessions with 1 element"}},
        BadLine{
            R"(["users"])", K::InvalidLength, {"struct variant Response::Users with 1 element"}},
        BadLine{R"(["success",null])", K::InvalidLength, {}}));

// A NUL byte and a byte-order mark are no JSON white space: neither ends the line early nor is
// skipped, in requests and answers alike.
TEST(Reader, NulAndByteOrderMarkAreNoWhiteSpace) {
    using namespace std::string_literals;
    // Every line is too short or too long by a byte that JSON does not treat as blank. After the
    // 18-character object the NUL sits at column 19. In " \0 x" the NUL at column 20 is reported,
    // not the later "x". A leading byte-order mark is rejected at column 1.
    const std::vector<BadLine> cases = {
        {"{\"type\":\"success\"}\0"s, K::TrailingCharacters, {"column 19"}},
        {"{\"type\":\"success\"}\0{\"type\":\"success\"}"s, K::TrailingCharacters, {"column 19"}},
        {"{\"type\":\"success\"} \0 x"s, K::TrailingCharacters, {"column 20"}},
        {"\0{\"type\":\"success\"}"s, K::Syntax, {"column 1"}},
        {"{\"type\":\"success\"\0}"s, K::Syntax, {}},
        {"\xEF\xBB\xBF{\"type\":\"success\"}", K::Syntax, {"column 1"}},
        {" \xEF\xBB\xBF{\"type\":\"success\"}", K::Syntax, {}},
    };
    // Each line is tried as a response and then, with the tag swapped, as a request, so both
    // parsers must agree.
    for (const BadLine& c : cases) {
        // Prints the line escaped, so a NUL or mark byte shows up in the trace.
        SCOPED_TRACE(::testing::PrintToString(c.line));
        expect_failure(c, [&] { parse_response(c.line); });
        // The same line as a request: `suspend` is as long as `success`.
        BadLine as_request = c;
        // Both tags are seven bytes long, so every expected column still holds. Every case
        // contains "success", so find never returns npos here.
        as_request.line.replace(as_request.line.find("success"), 7, "suspend");
        expect_failure(as_request, [&] { parse_request(as_request.line); });
    }
}

// Depth is bounded even inside an ignored key such as "x": 200 nested arrays fail with
// RecursionLimit, while 100 are read normally.
TEST(Reader, BoundsNesting) {
    std::string deep =
        R"({"type":"success","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // No substrings are required, only the category and the position suffix.
    expect_failure(BadLine{deep, K::RecursionLimit, {}}, [&] { parse_response(deep); });
    std::string fine =
        R"({"type":"success","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
    // Proves the limit lies above 100, so ordinary nesting is unaffected.
    EXPECT_EQ(parse_response(fine), Response(response::Success{}));
}

// After the newline, "shutdown" takes columns 1 to 10 and the comma column 11. The duplicate
// "type" key closes at column 17, so the duplicate is reported before the bad value 1 is read.
TEST(Reader, ReportsTheLineOfAProblemAfterANewline) {
    try {
        // The second "type" key is a duplicate; its value 1 would also be a type error, but is
        // never reached.
        parse_request("{\"type\":\n\"shutdown\",\"type\":1}");
        FAIL();
    } catch (const ProtocolError& e) {
        EXPECT_THAT(e.message(), HasSubstr("line 2 column 17"));
    }
}

// Each line breaks inside or right after the secret token: unterminated, a raw tab, an invalid
// byte, a bad escape, a bare word, trailing text, or an overlong array.
TEST(Reader, ErrorsNeverQuoteTheTokenTheyStoppedIn) {
    // Reader errors are logged; in a broken `authenticate` line that token is the password.
    for (std::string line :
         {R"({"type":"authenticate","response":"hunter2)",
          "{\"type\":\"authenticate\",\"response\":\"hunter2\t\"}",
          "{\"type\":\"authenticate\",\"response\":\"hunter2\xff\"}",
          R"({"type":"authenticate","response":"hunter2\x"})",
          R"({"type":"authenticate","response":hunter2})",
          R"({"type":"authenticate","response":"hunter2" x})", R"(["authenticate","hunter2",1])"}) {
        // A line that parses without error counts as a failure of this test.
        try {
            parse_request(line);
            ADD_FAILURE() << line;
        } catch (const ProtocolError& e) {
            // Checks only that the secret is absent; category and position are not looked at here.
            EXPECT_THAT(e.message(), ::testing::Not(HasSubstr("hunter"))) << e.message();
        }
    }
}

// The default is exposed both as a function and as the member initializer of StartSession.
TEST(Reader, DefaultSessionTypeIsX11) {
    EXPECT_EQ(default_session_type(), "x11");
    // A value-initialized StartSession already carries "x11", so code building one without setting
    // session_type gets the same default as the parser.
    EXPECT_EQ(request::StartSession{}.session_type, "x11");
}

// ---- writing ----

struct Written {
    // Factory for the value to write.
    std::function<Request()> request;
    // The exact expected text: no spaces, fields in declaration order.
    std::string json;
};

// Each Written case runs as its own test.
class WritesRequest : public ::testing::TestWithParam<Written> {};

// Checks the exact text first, then that reading it back yields an equal Request.
TEST_P(WritesRequest, Exactly) {
    const Request r = GetParam().request();
    EXPECT_EQ(to_json(r), GetParam().json);
    // The round trip makes writer and reader agree on every case listed below.
    EXPECT_EQ(parse_request(to_json(r)), r);
}

// start_session always writes "session_type" and "env", even when they hold their defaults; env
// then appears as [].
INSTANTIATE_TEST_SUITE_P(
    Records, WritesRequest,
    ::testing::Values(
        Written{[] { return request::Shutdown{}; }, R"({"type":"shutdown"})"},
        Written{[] { return request::ListSessions{}; }, R"({"type":"list_sessions"})"},
        Written{[] { return request::ListUsers{}; }, R"({"type":"list_users"})"},
        Written{[] { return request::CancelSession{}; }, R"({"type":"cancel_session"})"},
        Written{[] { return request::Reboot{}; }, R"({"type":"reboot"})"},
        Written{[] { return request::Suspend{}; }, R"({"type":"suspend"})"},
        Written{[] { return request::CreateSession{"alice"}; },
                R"({"type":"create_session","username":"alice"})"},
        Written{[] { return request::Authenticate{Secret(std::string_view("pw"))}; },
                R"({"type":"authenticate","response":"pw"})"},
        Written{[] { return start_session({"kelp-session.sh"}); },
                R"({"type":"start_session","cmd":["kelp-session.sh"],"session_type":"x11",)"
                R"("env":[]})"},
        Written{[] {
                    // Both env entries are written in insertion order.
                    return start_session({"a", "b"}, "wayland", {"A=1", "B=2"});
                },
                R"({"type":"start_session","cmd":["a","b"],"session_type":"wayland",)"
                R"("env":["A=1","B=2"]})"},
        // Escapes: short forms, \u00XX lowercase, everything else raw (U+007F and é too).
        Written{[] {
                    using namespace std::literals;
                    return request::CreateSession{
                        "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80"
                        "\0end"s};
                },
                "{\"type\":\"create_session\",\"username\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001"
                "\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\\u0000end\"}"}));

// Empty optionals are written as null rather than left out, and fields always come in declaration
// order.
TEST(Writer, ResponsesExactly) {
    EXPECT_EQ(to_json(response::Success{}), R"({"type":"success"})");
    EXPECT_EQ(to_json(response::AuthPrompt{"Password:", false}),
              R"({"type":"auth_prompt","prompt":"Password:","echo":false})");
    EXPECT_EQ(to_json(response::AuthPrompt{"Login:", true}),
              R"({"type":"auth_prompt","prompt":"Login:","echo":true})");
    EXPECT_EQ(to_json(response::AuthInfo{"i"}), R"({"type":"auth_info","message":"i"})");
    EXPECT_EQ(to_json(response::AuthError{"e"}), R"({"type":"auth_error","message":"e"})");
    EXPECT_EQ(to_json(response::Error{"x"}), R"({"type":"error","message":"x"})");
    EXPECT_EQ(to_json(response::Users{{alice()}}),
              R"({"type":"users","users":[{"name":"alice","full_name":null,)"
              R"("home":"/home/alice","avatar":null}]})");
    // Users keep their given order; "b" is written before alice.
    EXPECT_EQ(to_json(response::Users{{UserInfo{"b", "B", "/h", "/h/.face"}, alice()}}),
              R"({"type":"users","users":[{"name":"b","full_name":"B","home":"/h",)"
              R"("avatar":"/h/.face"},{"name":"alice","full_name":null,"home":"/home/alice",)"
              R"("avatar":null}]})");
    // An empty list is written as [] rather than left out.
    EXPECT_EQ(to_json(response::Users{}), R"({"type":"users","users":[]})");
    EXPECT_EQ(to_json(response::Sessions{{SessionInfo{"mydesktop", "My Desktop", std::nullopt,
                                                      "mydesktop-start --x11", "x11"}}}),
              R"({"type":"sessions","sessions":[{"id":"mydesktop","name":"My Desktop",)"
              R"("comment":null,"exec":"mydesktop-start --x11","session_type":"x11"}]})");
    // A present comment is written as a JSON string.
    EXPECT_EQ(to_json(response::Sessions{{SessionInfo{"a", "A", "c", "e", "wayland"}}}),
              R"({"type":"sessions","sessions":[{"id":"a","name":"A","comment":"c","exec":"e",)"
              R"("session_type":"wayland"}]})");
}

// Free text is not rejected: every ill-formed run is swapped for U+FFFD, and the rest of the
// record is kept. The expected output shows one replacement for each of the runs before "b" and
// after "d", and three for the run before "d".
TEST(Writer, TextsThatAreNotUtf8GetReplacementCharacters) {
    // Each maximal ill-formed piece becomes one U+FFFD.
    const std::string bad =
        "a\xff"
        "b\xe2\x82"
        "c\xed\xa0\x80"
        "d\xf0\x9f\x98";
    // The expected output is valid UTF-8, so it can be parsed back.
    EXPECT_EQ(to_json(response::Error{bad}),
              "{\"type\":\"error\",\"message\":\"a\xef\xbf\xbd"
              "b\xef\xbf\xbd"
              "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
              "d\xef\xbf\xbd\"}");
    // Two bytes, two replacements: neither byte starts a valid sequence.
    EXPECT_EQ(to_json(request::CreateSession{"\xc0\xaf"}),
              "{\"type\":\"create_session\",\"username\":\"\xef\xbf\xbd\xef\xbf\xbd\"}");
}

// home and avatar are paths, not text. One invalid byte in either aborts the whole record with an
// Error instead of being replaced.
TEST(Writer, PathsThatAreNotUtf8FailTheWholeRecord) {
    for (const UserInfo& u : {UserInfo{"a", std::nullopt, "/home/\xff", std::nullopt},
                              UserInfo{"a", std::nullopt, "/home/a", "/home/a/\xc3"}}) {
        // A sentinel: after the failure, out must be untouched. Nothing is appended, not even
        // alice's record, which comes before the bad user.
        std::string out = "kept";
        try {
            // alice is listed first, so a writer that appended as it went would leave part of a
            // record behind.
            write_json(out, response::Users{{alice(), u}});
            FAIL();
        } catch (const Error& e) {
            // The message names only the cause and does not repeat the path.
            EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
        }
        // Checked outside the try block, so it runs for both users.
        EXPECT_EQ(out, "kept");
    }
    // A full name is text, not a path: replaced, not refused.
    EXPECT_NO_THROW(to_json(response::Users{{UserInfo{"a", "\xff", "/", std::nullopt}}}));
}

// write_json appends to out without clearing it; to_json returns a fresh string.
TEST(Writer, AppendsToWhatIsThere) {
    std::string out = "x";
    write_json(out, request::Shutdown{});
    EXPECT_EQ(out, R"(x{"type":"shutdown"})");
}

// Newlines, control bytes, 0x7f, optionals and several records all survive a write followed by a
// read.
TEST(Writer, RoundTripsResponses) {
    const std::vector<Response> all = {
        response::Success{},
        response::AuthPrompt{"Password:", true},
        response::AuthInfo{"line\nbreak"},
        response::AuthError{"Authentication failed: PAM_AUTH_ERR"},
        response::Error{"\x01\x7f"},
        response::Sessions{{SessionInfo{"a", "A", std::nullopt, "a --b", "x11"},
                            SessionInfo{"w", "W", "c", "w", "wayland"}}},
        response::Users{{alice(), UserInfo{"b", "B", "/h", "/h/.face"}}},
    };
    // On failure, prints the written JSON so the mismatch is visible.
    for (const Response& r : all) EXPECT_EQ(parse_response(to_json(r)), r) << to_json(r);
}

// ---- log forms ----

TEST(LogForm, Requests) {
    // The response is hidden whatever it holds.
    EXPECT_EQ(log_form(Request(request::Authenticate{Secret(std::string_view("hunter2"))})),
              R"(Authenticate { response: "[REDACTED]" })");
    // A default-constructed Authenticate is redacted the same way, so the output does not reveal
    // whether a response was set.
    EXPECT_EQ(log_form(Request(request::Authenticate{})),
              R"(Authenticate { response: "[REDACTED]" })");
    // Fields appear in declaration order; an empty env shows as [].
    EXPECT_EQ(log_form(start_session({"kelp-session.sh"})),
              R"(StartSession { cmd: ["kelp-session.sh"], session_type: "x11", env: [] })");
    // Quotes inside values are escaped, so the log form stays unambiguous.
    EXPECT_EQ(log_form(Request(request::CreateSession{"al\"ice"})),
              R"(CreateSession { username: "al\"ice" })");
    // Variants with no fields print as their bare name with no braces.
    EXPECT_EQ(log_form(Request(request::ListUsers{})), "ListUsers");
    EXPECT_EQ(log_form(Request(request::CancelSession{})), "CancelSession");
    EXPECT_EQ(log_form(Request(request::Shutdown{})), "Shutdown");
    EXPECT_EQ(log_form(Request(request::Reboot{})), "Reboot");
    EXPECT_EQ(log_form(Request(request::Suspend{})), "Suspend");
    EXPECT_EQ(log_form(Request(request::ListSessions{})), "ListSessions");
}

TEST(LogForm, Responses) {
    // Same rule for responses: a fieldless variant is just its name.
    EXPECT_EQ(log_form(Response(response::Success{})), "Success");
    EXPECT_EQ(log_form(Response(response::AuthPrompt{"Password:", false})),
              R"(AuthPrompt { prompt: "Password:", echo: false })");
    EXPECT_EQ(log_form(Response(response::AuthInfo{"i"})), R"(AuthInfo { message: "i" })");
    EXPECT_EQ(log_form(Response(response::AuthError{"e"})), R"(AuthError { message: "e" })");
    EXPECT_EQ(log_form(Response(response::Error{"x"})), R"(Error { message: "x" })");
    // An empty optional prints as None, and nested records print with their own type name.
    EXPECT_EQ(log_form(Response(response::Users{{alice()}})),
              R"(Users { users: [UserInfo { name: "alice", full_name: None, home: "/home/alice", )"
              R"(avatar: None }] })");
    // An empty list prints as [].
    EXPECT_EQ(log_form(Response(response::Sessions{})), "Sessions { sessions: [] }");
}

TEST(LogForm, Records) {
    // A present optional prints wrapped as Some("...").
    EXPECT_EQ(log_form(SessionInfo{"mydesktop", "My Desktop", "A desktop", "mydesktop-start --x11",
                                   "x11"}),
              R"(SessionInfo { id: "mydesktop", name: "My Desktop", comment: Some("A desktop"), )"
              R"(exec: "mydesktop-start --x11", session_type: "x11" })");
    // Every optional of UserInfo is set here, so each one shows in its Some form.
    EXPECT_EQ(
        log_form(UserInfo{"b", "Bob", "/h", "/h/.face"}),
        R"(UserInfo { name: "b", full_name: Some("Bob"), home: "/h", avatar: Some("/h/.face") })");
}

}  // namespace
}  // namespace kelpdm
