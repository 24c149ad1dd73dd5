/*
 * Picks the entity tag line out of the response headers that libcurl hands over one at a time.
 * Both public callbacks share capture() and differ in whether an overlong line is reported. Each
 * path returns the full byte count, because libcurl aborts the transfer on any other value.
 */
#include "download/entity_tag.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

/// Response-header prefix that carries the entity tag (compared without case).
constexpr char entity_tag_header_prefix[] = "ETag: ";

/// Both header callbacks: `say_too_long` tells whether an overlong line is
/// said so of.
std::size_t capture(char* line, std::size_t size, std::size_t count, void* buffer,
                    bool say_too_long) {
    const std::size_t n = size * count;
    const std::size_t prefix_length = sizeof entity_tag_header_prefix - 1;
    // The length is tested first, as libcurl's header lines are not zero-terminated.
    if (n < prefix_length || strncasecmp(line, entity_tag_header_prefix, prefix_length) != 0) {
        return n;
    }
    // A line of 63 bytes still fits: 64 bytes are cleared and 62 copied.
    if (n + 1 > entity_tag_buffer_size) {
        if (!say_too_long) {
            return n;
        }
        static const char message[] = "Internal Error: HTTP header data longer than expected\n";
        std::fwrite(message, 1, sizeof message - 1, stderr);
        std::fflush(stderr);
        return n;
    }
    char* tag = static_cast<char*>(buffer);
    std::memset(tag, 0, n + 1);
    // Leaves out the line feed; the zeros set above end the text. A later matching line replaces
    // an earlier one.
    std::memcpy(tag, line, n - 1);
    return n;
}

}  // namespace

std::size_t capture_entity_tag(char* line, std::size_t size, std::size_t count, void* buffer) {
    return capture(line, size, count, buffer, true);
}

std::size_t capture_entity_tag_quietly(char* line, std::size_t size, std::size_t count,
                                       void* buffer) {
    return capture(line, size, count, buffer, false);
}
