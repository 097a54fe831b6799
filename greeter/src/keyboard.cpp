#include "keyboard.hpp"

#include <array>
#include <string_view>

namespace kelpdm::greeter {
namespace {

constexpr std::uint16_t kShiftMask = 1 << 0;
constexpr std::uint16_t kLockMask = 1 << 1;

struct SymbolKey {
    std::uint8_t code;
    char32_t plain;
    char32_t shifted;
};

// Keys whose shifted character is not the upper case of the plain one, so Caps Lock leaves
// them alone.
constexpr std::array<SymbolKey, 22> kSymbolKeys{{
    {10, U'1', U'!'},  {11, U'2', U'@'}, {12, U'3', U'#'},  {13, U'4', U'$'}, {14, U'5', U'%'},
    {15, U'6', U'^'},  {16, U'7', U'&'}, {17, U'8', U'*'},  {18, U'9', U'('}, {19, U'0', U')'},
    {20, U'-', U'_'},  {21, U'=', U'+'}, {34, U'[', U'{'},  {35, U']', U'}'}, {47, U';', U':'},
    {48, U'\'', U'"'}, {49, U'`', U'~'}, {51, U'\\', U'|'}, {59, U',', U'<'}, {60, U'.', U'>'},
    {61, U'/', U'?'},  {65, U' ', U' '},
}};

struct LetterRow {
    std::uint8_t first_code;
    const char* letters;
};

constexpr std::array<LetterRow, 3> kLetterRows{{
    {24, "qwertyuiop"},
    {38, "asdfghjkl"},
    {52, "zxcvbnm"},
}};

std::optional<char32_t> letter(std::uint8_t keycode, bool upper) {
    for (const auto& row : kLetterRows) {
        std::string_view letters = row.letters;
        if (keycode < row.first_code || keycode >= row.first_code + letters.size()) continue;
        char c = letters[keycode - row.first_code];
        return static_cast<char32_t>(upper ? c - 'a' + 'A' : c);
    }
    return std::nullopt;
}

}  // namespace

std::optional<char32_t> keycode_to_char(std::uint8_t keycode, std::uint16_t state) {
    bool shift = state & kShiftMask;
    bool lock = state & kLockMask;
    for (const auto& key : kSymbolKeys)
        if (key.code == keycode) return shift ? key.shifted : key.plain;
    return letter(keycode, shift != lock);
}

}  // namespace kelpdm::greeter
