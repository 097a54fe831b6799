// A text that holds a password: wiped from memory when it is released, never copied implicitly,
// and shown as "[REDACTED]" in every log form.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kelpdm {

// Wipes `size` bytes at `data` in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;
// Wipes a string's whole buffer (its capacity, not just its length) and empties it.
void wipe(std::string& text) noexcept;

class Secret {
  public:
    Secret() = default;
    // Takes the text over; the caller's string is left empty and its buffer wiped.
    explicit Secret(std::string&& text);
    explicit Secret(std::string_view text);
    Secret(Secret&&) noexcept = default;
    Secret& operator=(Secret&&) noexcept = default;
    ~Secret() = default;

    // Copies are explicit so that a password is never duplicated by accident.
    Secret clone() const { return Secret(view()); }

    std::string_view view() const noexcept {
        return text_ ? std::string_view(*text_) : std::string_view();
    }
    std::size_t size() const noexcept { return text_ ? text_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    bool operator==(const Secret& other) const noexcept { return view() == other.view(); }

  private:
    struct Wiper {
        void operator()(std::string* s) const noexcept;
    };
    // Held by pointer so that moving a Secret never leaves a copy of its bytes behind
    // (a short string would otherwise live inside the object and be copied on move).
    std::unique_ptr<std::string, Wiper> text_;
};

}  // namespace kelpdm
