#include "shown_text.h"

#include <cstdio>

namespace {

/// The length of the valid UTF-8 sequence of two or more bytes that starts
/// `text` at `at`, and its code point; 0 when the bytes there are not one
/// (ASCII included). Overlong forms, surrogates and code points above
/// U+10FFFF are not valid.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t* code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    // The lead byte gives the length, its own bits of the code point, and
    // the smallest code point that needs that length.
    std::size_t length = 0;
    char32_t smallest = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        smallest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        smallest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        smallest = 0x10000;
    } else {
        return 0;
    }
    char32_t value = lead & (0x7f >> length);
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        value = value << 6 | (byte(i) & 0x3f);
    }
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return 0;
    }
    *code_point = value;
    return length;
}

/// True for the code points whose bytes are escaped although they are valid
/// UTF-8: the C1 controls, and the marks that reorder a line (bidirectional
/// overrides and isolates) or end it (line and paragraph separators), with
/// which a name could show as another.
bool escaped_code_point(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x61c || c == 0x200e || c == 0x200f ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void append_escaped(std::string* shown, std::string_view bytes) {
    for (const unsigned char c : bytes) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        *shown += escaped;
    }
}

}  // namespace

std::string shown_text(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f || c == '\\') {
                append_escaped(&shown, text.substr(at, 1));
            } else {
                shown += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text, at, &code_point);
        if (length == 0) {
            append_escaped(&shown, text.substr(at, 1));
            ++at;
        } else if (escaped_code_point(code_point)) {
            append_escaped(&shown, text.substr(at, length));
            at += length;
        } else {
            shown.append(text, at, length);
            at += length;
        }
    }
    return shown;
}
