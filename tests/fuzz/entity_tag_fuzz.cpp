// Feeds header lines to capture_entity_tag() and compares the buffer with a
// plain model of what it must hold: the last prefixed line of fewer than 64
// bytes, without its last byte.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "download/entity_tag.h"

namespace {

bool model_matches(const std::string& line) {
    return line.size() >= 6 && strncasecmp(line.data(), "ETag: ", 6) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is a sequence of header lines, each ending in a line feed
    // (the last one gets one if it lacks it), as libcurl hands them over.
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        current += static_cast<char>(data[i]);
        if (data[i] == '\n') {
            lines.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) {
        lines.push_back(current + "\n");
    }

    char buffer[entity_tag_buffer_size] = {};
    std::string expected;
    for (const std::string& line : lines) {
        // An exact-size heap copy, so that reading past the line is caught.
        std::vector<char> copy(line.begin(), line.end());
        const size_t returned = capture_entity_tag(copy.data(), 1, copy.size(), buffer);
        if (returned != line.size()) {
            abort();
        }
        if (model_matches(line) && line.size() < entity_tag_buffer_size) {
            expected = line.substr(0, line.size() - 1);
        }
    }
    // The buffer always holds a terminator, and up to it the model's tag
    // (a tag with a zero byte inside reads as its part before the zero).
    if (std::memchr(buffer, '\0', sizeof buffer) == nullptr) {
        abort();
    }
    if (std::string(buffer) != std::string(expected.c_str())) {
        abort();
    }
    return 0;
}
