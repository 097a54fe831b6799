#include "kelpdm/secret.hpp"

#include <string.h>

namespace kelpdm {

void wipe(void* data, std::size_t size) noexcept {
    if (data && size) explicit_bzero(data, size);
}

void wipe(std::string& text) noexcept {
    // The whole buffer: bytes past the length may still hold an older, longer value.
    wipe(text.data(), text.capacity());
    text.clear();
}

void Secret::Wiper::operator()(std::string* s) const noexcept {
    wipe(*s);
    std::default_delete<std::string>()(s);
}

Secret::Secret(std::string&& text) : text_(new std::string()) {
    // Moving a short string copies its inline bytes, so copy explicitly, then wipe the source.
    text_->assign(text.data(), text.size());
    wipe(text);
}

Secret::Secret(std::string_view text) : text_(new std::string(text)) {}

}  // namespace kelpdm
