// The entity tag that tells whether the cached agent is still current, as the
// server sends it. It is an opaque line: the header name, quotes, a weak marker and a carriage
// return all stay part of it, and equality is byte for byte.
#pragma once

#include <cstddef>
#include <string>

/// Size of the buffer that capture_entity_tag() writes into; it always holds a
/// zero-terminated text of at most entity_tag_buffer_size - 2 bytes.
constexpr std::size_t entity_tag_buffer_size = 64;

/// libcurl header callback. When `line` (size * count bytes, its line feed
/// included) starts with "ETag: " in any case, copies it without its last
/// byte into `buffer` (entity_tag_buffer_size bytes). A line of 64 bytes or
/// more leaves the buffer alone and writes "Internal Error: HTTP header data
/// longer than expected" to stderr. Always returns size * count.
std::size_t capture_entity_tag(char* line, std::size_t size, std::size_t count, void* buffer);

/// capture_entity_tag() without the message: for the GET, whose answer
/// repeats the header that the HEAD's answer already had said so of, so that
/// the user reads the line once.
std::size_t capture_entity_tag_quietly(char* line, std::size_t size, std::size_t count,
                                       void* buffer);
