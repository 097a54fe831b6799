/*
 * Client carries one request and its answer over a connected stream: send() writes the request as
 * one JSON line, and recv() feeds reads from the stream into the line reader until a whole line
 * parses as a Response. Serialisation and parse failures both reach the caller as InvalidData
 * errors.
 */
#include "kelpdm/client.hpp"

#include <cerrno>

#include <unistd.h>

#include "kelpdm/error.hpp"
#include "kelpdm/secret.hpp"

namespace kelpdm {

namespace {

// The JSON text of an `authenticate` request is the password in the clear.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe(text); }
};

}  // namespace

Client::Client(UniqueFd stream) : stream_(std::move(stream)) {}

Response Client::request(const Request& request) {
    send(request);
    return recv();
}

void Client::send(const Request& request) {
    std::string json;
    json.reserve(128);
    // Set up before the JSON is built, so the text, which may hold a password, is wiped on every
    // exit, including when write_json or write_message throws.
    WipeOnExit wipe_json{json};
    try {
        write_json(json, request);
    } catch (const Error& e) {
        throw Error(ErrorKind::InvalidData, e.message());
    }
    write_message(stream_.get(), json);
}

Response Client::recv() {
    for (;;) {
        std::optional<std::string> line = reader_.next_line();
        if (line) {
            // next_line() gives an empty string only at end of stream with nothing collected,
            // because any line it completes keeps its newline.
            if (line->empty()) throw Error(ErrorKind::UnexpectedEof, "daemon closed connection");
            try {
                return parse_response(*line);
            } catch (const ProtocolError& e) {
                throw Error(ErrorKind::InvalidData, e.message());
            }
        }
        const std::span<char> space = reader_.space();
        ssize_t n;
        do {
            n = ::read(stream_.get(), space.data(), space.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw Error::last_os_error();
        reader_.commit(std::size_t(n));
    }
}

}  // namespace kelpdm
