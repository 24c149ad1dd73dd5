#include "report.h"

#include <cstdio>

void report_message(const std::string& text, bool is_error) {
    std::FILE* stream = is_error ? stderr : stdout;
    if (is_error) {
        // Keep anything already written to stdout ahead of the error.
        std::fflush(stdout);
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    // Flush before the caller starts a command that writes to the same terminal.
    std::fflush(stream);
}
