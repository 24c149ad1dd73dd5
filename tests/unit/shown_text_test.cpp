/*
 * Feeds shown_text with terminal control sequences, valid and malformed UTF-8 and single bytes,
 * and compares the result with an escaped form. Bytes that can't be shown become a backslash, an x
 * and two lowercase hex digits, one group per byte, so a rejected multi-byte character yields
 * several. One table serves two tests: exact results, and the broader rule that no control byte
 * gets through.
 */
#include "shown_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct ShownCase {
    const char* what;
    std::string text;
    std::string shown;
};

// The backslash is escaped too, so literal text that looks like an escape stays distinct from a
// real one: a\x1b typed as characters becomes a\x5cx1b. Some literals are split because a hex
// escape would swallow a following hex digit.
const ShownCase shown_cases[] = {
    {"plain ASCII", "https://example.test/InstallAgent.zip",
     "https://example.test/InstallAgent.zip"},
    {"empty", "", ""},
    {"escape sequence", "\x1b[2J\x1b[Hdone\x1b[0m", "\\x1b[2J\\x1b[Hdone\\x1b[0m"},
    {"carriage return", "a\rb", "a\\x0db"},
    {"line feed", "a\nError: forged", "a\\x0aError: forged"},
    {"tab", "a\tb", "a\\x09b"},
    {"NUL", std::string("a\0b", 3), "a\\x00b"},
    {"DEL",
     "a\x7f"
     "b",
     "a\\x7fb"},
    {"backslash", "a\\x1b", "a\\x5cx1b"},
    {"C1 CSI in UTF-8",
     "a\xc2\x9b"
     "2J",
     "a\\xc2\\x9b2J"},
    {"C1 NEL in UTF-8",
     "a\xc2\x85"
     "b",
     "a\\xc2\\x85b"},
    {"C1 CSI as a raw byte",
     "a\x9b"
     "2J",
     "a\\x9b2J"},
    {"raw Latin-1 byte", "caf\xe9", "caf\\xe9"},
    {"first code point after C1 kept", "\xc2\xa0", "\xc2\xa0"},
    {"two-byte UTF-8 kept", "caf\xc3\xa9 \xc3\x9b", "caf\xc3\xa9 \xc3\x9b"},
    {"three-byte UTF-8 kept", "\xe6\x97\xa5\xe6\x9c\xac.zip", "\xe6\x97\xa5\xe6\x9c\xac.zip"},
    {"four-byte UTF-8 kept", "\xf0\x9f\x93\xa6", "\xf0\x9f\x93\xa6"},
    {"our own ellipsis kept", "\xe2\x80\xa6", "\xe2\x80\xa6"},
    {"right-to-left override",
     "a\xe2\x80\xae"
     "b",
     "a\\xe2\\x80\\xaeb"},
    {"line separator",
     "a\xe2\x80\xa8"
     "b",
     "a\\xe2\\x80\\xa8b"},
    {"isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
    {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
    {"overlong slash", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"cut at the end", "a\xe6\x97", "a\\xe6\\x97"},
    {"cut by ESC", "\xe6\x1b[2J", "\\xe6\\x1b[2J"},
    {"lone continuation",
     "\x80"
     "a",
     "\\x80a"},
};

TEST(ShownText, EscapesWhatATerminalCouldActOnAndKeepsTheRest) {
    for (const ShownCase& c : shown_cases) {
        EXPECT_EQ(shown_text(c.text), c.shown) << c.what;
    }
}

TEST(ShownText, NoShownFormHoldsAControlByte) {
    for (const ShownCase& c : shown_cases) {
        // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and fail the check.
        for (const unsigned char byte : shown_text(c.text)) {
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << c.what;
        }
    }
}

TEST(ShownText, EveryByteValueAloneIsShownOrEscapedAsTheRuleSays) {
    for (int value = 0; value < 256; ++value) {
        const std::string text(1, static_cast<char>(value));
        // Values from 128 up are escaped because no such byte is valid UTF-8 alone.
        const bool kept = value >= 0x20 && value < 0x7f && value != '\\';
        // Room for four characters, such as \x7f for 127, and the closing NUL.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", value);
        EXPECT_EQ(shown_text(text), kept ? text : std::string(escaped)) << value;
    }
}

}  // namespace
