// Arbitrary bytes through everything that reads what a peer sends: the line reader and both
// record readers. A record that reads must write back to a line that reads as the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kelpdm/error.hpp"
#include "kelpdm/framing.hpp"
#include "kelpdm/protocol.hpp"

namespace {

template <class Record, class Parse>
void check_line(std::string_view line, Parse parse) {
    Record record;
    try {
        record = parse(line);
    } catch (const kelpdm::ProtocolError& e) {
        if (e.kind() != kelpdm::ErrorKind::Protocol) __builtin_trap();
        return;
    }
    const std::string json = kelpdm::to_json(record);
    if (json.find('\n') != std::string::npos) __builtin_trap();
    if (!(parse(json) == record)) __builtin_trap();
    if (kelpdm::to_json(parse(json)) != json) __builtin_trap();
    (void)kelpdm::log_form(record);
}

void check_record_readers(std::string_view line) {
    check_line<kelpdm::Request>(line, [](std::string_view l) { return kelpdm::parse_request(l); });
    check_line<kelpdm::Response>(line,
                                 [](std::string_view l) { return kelpdm::parse_response(l); });
}

// The first byte picks the size of the reads, so lines cross buffer fills in many ways.
void check_framing(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t chunk = std::size_t(data[0] % 64) + 1;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    kelpdm::LineReader reader(4096);
    std::size_t lines = 0;
    for (;;) {
        std::optional<std::string> line;
        try {
            line = reader.next_line();
        } catch (const kelpdm::Error& e) {
            if (e.kind() != kelpdm::ErrorKind::InvalidData) __builtin_trap();
            continue;
        }
        if (line) {
            if (line->empty()) break;
            if (line->size() > 4096) __builtin_trap();
            if (++lines > size) __builtin_trap();
            check_record_readers(*line);
            continue;
        }
        std::span<char> space = reader.space();
        if (space.empty()) __builtin_trap();
        const std::size_t n = std::min({chunk, space.size(), rest.size()});
        std::memcpy(space.data(), rest.data(), n);
        rest.remove_prefix(n);
        reader.commit(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_record_readers(std::string_view(reinterpret_cast<const char*>(data), size));
    check_framing(data, size);
    return 0;
}
