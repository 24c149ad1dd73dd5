// Round trip for shell_quote(): reads the quoted text back with the POSIX
// shell's quoting rules and requires exactly one word equal to the input,
// with nothing left for the shell to expand or split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/command.h"

namespace {

/// Reads `text` as one shell word made only of single-quoted runs and
/// backslash-escaped characters. Returns false for anything else.
bool read_word(const std::string& text, std::string* word) {
    size_t i = 0;
    if (text.empty()) {
        return false;
    }
    while (i < text.size()) {
        if (text[i] == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) {
                return false;
            }
            word->append(text, i + 1, end - i - 1);
            i = end + 1;
        } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
            // The only unquoted text the quoting may produce: an escaped quote.
            *word += '\'';
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    // The shell never sees a zero byte: arguments end there.
    value = value.substr(0, value.find('\0'));
    std::string word;
    if (!read_word(shell_quote(value), &word) || word != value) {
        abort();
    }
    return 0;
}
