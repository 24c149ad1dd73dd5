// What `make-installer inspect` lists of a payload's members beyond what a
// run reads: how each one is stored and its CRC-32, as the central directory
// records them. A run needs neither (libarchive inflates what it meets and
// checks the CRC-32 as it reads), so they are read here, beside the tool,
// from a directory that the bootstrap's own reader has found complete.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zip/zip_directory.h"

/// A member's storage method (0 stored, 8 deflated) and CRC-32.
struct MemberCodes {
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
};

/// One MemberCodes for each member of `directory` (read_zip_directory() of
/// the file open as `fd`, complete), in the directory's order; nullopt when
/// the directory can no longer be read as it was.
std::optional<std::vector<MemberCodes>> read_member_codes(int fd, const ZipDirectory& directory);
