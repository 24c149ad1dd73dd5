// The entity tag that tells whether the cached agent is still current. It is
// an opaque line: the header name, quotes, a weak marker and a carriage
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

/// True when `tag` is not empty and equals the record in `cache_root` (read up
/// to its first line feed). A missing or unreadable record never matches.
bool entity_tag_matches(const std::string& cache_root, const std::string& tag);

/// Replaces the record in `cache_root` with `tag` (no line feed added). Does
/// nothing for an empty root or tag; a record that cannot be written is left.
void store_entity_tag(const std::string& cache_root, const std::string& tag);
