// Small files kept in a trusted directory (the agent cache's records), read
// and replaced whole through the directory's descriptor, so that a path
// swapped meanwhile changes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host/trusted_directory.h"

/// The content of `name` in `directory` when it is a regular file (a link,
/// a directory, a FIFO or anything else is not read) of at most `limit`
/// bytes; nothing when it is missing, cannot be read or is longer.
std::optional<std::string> read_directory_file(const TrustedDirectory& directory, const char* name,
                                               std::size_t limit);

/// Writes `text` into a new file of `directory` (mode 0600), flushes it to
/// the disk and renames it over `name`, so that a reader, even after a crash,
/// sees the old file, none, or the whole new one, and a link there is
/// replaced, never followed. False, with nothing left behind, when any step
/// fails.
bool replace_directory_file(const TrustedDirectory& directory, const char* name,
                            const std::string& text);
