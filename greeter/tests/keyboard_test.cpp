/*
 * Checks that `keycode_to_char` maps a keycode and modifier state to a character through a fixed
 * built-in table, independent of the server's layout. Shift and Lock swap letter case and cancel
 * each other; Lock leaves digits and punctuation alone; Control and Mod1 are ignored. Keys outside
 * the table give `nullopt`, and exactly 48 codes type anything when no modifier is held.
 */
#include "keyboard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelpdm::greeter {
namespace {

// The modifier bits follow the X11 core masks: Shift is 1, Lock is 2, Control is 4, Mod1 is 8.
constexpr int kNone = 0;
constexpr int kShift = 1 << 0;
constexpr int kLock = 1 << 1;
constexpr int kControl = 1 << 2;
constexpr int kMod1 = 1 << 3;

struct KeyCase {
    std::uint8_t code;
    std::uint16_t state;
    char32_t expected;
};

class TypedKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TypedKey, GivesCharacter) {
    const auto& c = GetParam();
    EXPECT_EQ(keycode_to_char(c.code, c.state), std::optional<char32_t>(c.expected))
        << "code " << int(c.code) << " state " << c.state;
}

// Shift plus Lock on a letter gives lower case, because each one inverts the case.
INSTANTIATE_TEST_SUITE_P(
    Letters, TypedKey,
    ::testing::Values(KeyCase{38, kNone, U'a'}, KeyCase{38, kShift, U'A'}, KeyCase{38, kLock, U'A'},
                      KeyCase{38, kShift | kLock, U'a'}, KeyCase{24, kNone, U'q'},
                      KeyCase{33, kNone, U'p'}, KeyCase{46, kShift, U'L'}, KeyCase{52, kNone, U'z'},
                      KeyCase{58, kLock, U'M'},
                      // Control and Alt do not change what a key types.
                      KeyCase{24, kControl, U'q'}, KeyCase{24, kMod1 | kShift, U'Q'},
                      // The server's own layout is never asked: the key labelled Z on a German
                      // keyboard sits where the US y is.
                      KeyCase{29, kNone, U'y'}));

// Lock changes neither digits nor punctuation. Space types a space under every combination tried,
// Control included.
INSTANTIATE_TEST_SUITE_P(
    Symbols, TypedKey,
    ::testing::Values(
        KeyCase{10, kNone, U'1'}, KeyCase{10, kLock, U'1'}, KeyCase{10, kShift, U'!'},
        KeyCase{10, kShift | kLock, U'!'}, KeyCase{11, kShift, U'@'}, KeyCase{12, kShift, U'#'},
        KeyCase{13, kShift, U'$'}, KeyCase{14, kShift, U'%'}, KeyCase{15, kShift, U'^'},
        KeyCase{16, kShift, U'&'}, KeyCase{17, kShift, U'*'}, KeyCase{18, kShift, U'('},
        KeyCase{19, kNone, U'0'}, KeyCase{19, kShift, U')'}, KeyCase{20, kNone, U'-'},
        KeyCase{20, kShift, U'_'}, KeyCase{21, kNone, U'='}, KeyCase{21, kShift, U'+'},
        KeyCase{34, kNone, U'['}, KeyCase{34, kShift, U'{'}, KeyCase{35, kNone, U']'},
        KeyCase{35, kShift, U'}'}, KeyCase{47, kNone, U';'}, KeyCase{47, kShift, U':'},
        KeyCase{48, kNone, U'\''}, KeyCase{48, kShift, U'"'}, KeyCase{49, kNone, U'`'},
        KeyCase{49, kShift, U'~'}, KeyCase{51, kNone, U'\\'}, KeyCase{51, kShift, U'|'},
        KeyCase{59, kNone, U','}, KeyCase{59, kShift, U'<'}, KeyCase{60, kNone, U'.'},
        KeyCase{60, kShift, U'>'}, KeyCase{61, kNone, U'/'}, KeyCase{61, kShift, U'?'},
        KeyCase{61, kLock, U'/'}, KeyCase{65, kNone, U' '}, KeyCase{65, kShift, U' '},
        KeyCase{65, kLock, U' '}, KeyCase{65, kShift | kLock | kControl, U' '}));

// The whole rows, so a shifted or missing letter anywhere shows up.
TEST(KeyboardMap, LetterRowsInKeyCodeOrder) {
    struct Row {
        std::uint8_t first;
        std::u32string letters;
    };
    // Each row's codes are consecutive, so code `first + i` must give the `i`th letter.
    for (const Row& row : {Row{24, U"qwertyuiop"}, Row{38, U"asdfghjkl"}, Row{52, U"zxcvbnm"}}) {
        for (std::size_t i = 0; i < row.letters.size(); ++i) {
            auto code = static_cast<std::uint8_t>(row.first + i);
            EXPECT_EQ(keycode_to_char(code, kNone), row.letters[i]) << int(code);
            // Upper case is derived by offset, for example `U'q' - U'a' + U'A'` is `Q`.
            EXPECT_EQ(keycode_to_char(code, kShift), row.letters[i] - U'a' + U'A') << int(code);
        }
    }
}

TEST(KeyboardMap, KeysOutsideTheTableTypeNothing) {
    // Each listed code gives nothing under Shift and Lock as well as unmodified.
    std::vector<int> none = {0, 8, 9, 22, 23, 36, 37, 50, 62, 64, 66, 94, 255};
    for (int code = 67; code <= 76; ++code) none.push_back(code);    // F1 to F10
    for (int code = 79; code <= 91; ++code) none.push_back(code);    // keypad
    for (int code = 110; code <= 119; ++code) none.push_back(code);  // cursor and editing keys
    for (int code : none) {
        for (int state : {kNone, kShift, kLock, kShift | kLock}) {
            EXPECT_EQ(
                keycode_to_char(static_cast<std::uint8_t>(code), static_cast<std::uint16_t>(state)),
                std::nullopt)
                << "code " << code << " state " << state;
        }
    }
}

// Every code is either in the table or gives none, so nothing but the listed keys types.
TEST(KeyboardMap, OnlyTheListedKeysType) {
    int typing = 0;
    for (int code = 0; code <= 255; ++code)
        if (keycode_to_char(static_cast<std::uint8_t>(code), kNone)) ++typing;
    // 22 digit, punctuation and space keys, plus the three letter rows of 10, 9 and 7.
    EXPECT_EQ(typing, 22 + 10 + 9 + 7);
}

}  // namespace
}  // namespace kelpdm::greeter
