// Moving a ZIP archive behind a prefix. An installer's payload is an
// ordinary ZIP archive written at byte 0 (by Info-ZIP zip) and then placed
// after the bootstrap; its readers (the bootstrap, and unzip on a vendor's
// machine) take the offsets in its directory as counted from the start of the whole
// file. So the central directory and the end records are rewritten with every
// offset moved by the prefix's length, with ZIP64 fields wherever a moved
// offset no longer fits in 32 bits; the members' local headers and data are
// copied unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// Where an archive's central directory lies, as its end records say.
struct ZipEnd {
    std::uint64_t directory_offset = 0;  ///< as recorded
    std::uint64_t directory_size = 0;
    std::uint64_t entries = 0;
    /// Where the end records begin in the file: the ZIP64 end record when
    /// there is one, else the end-of-central-directory record.
    std::uint64_t records_offset = 0;
    bool zip64 = false;
    std::string comment;
};

/// Reads the end records at the very end of the file open at `fd`: the
/// end-of-central-directory record whose comment reaches the end exactly
/// (an inner archive's record, at the end of a cut file, never counts), and
/// the ZIP64 locator and record before it when present. nullopt with
/// `*error` set when there is none or it cannot be read.
std::optional<ZipEnd> read_zip_end(int fd, std::string* error);

/// The central directory `directory` (its bytes, `entries` entries) and its
/// end records rewritten for an archive that starts `shift` bytes into a
/// file: every local header offset and the directory's own offset grow by
/// `shift`, with ZIP64 extra fields, a ZIP64 end record and its locator where
/// a value needs them or the archive had them already. The archive comment
/// is kept. nullopt with `*error` set for a malformed directory.
std::optional<std::string> relocated_directory(const std::string& directory, const ZipEnd& end,
                                               std::uint64_t shift, std::string* error);

/// Writes the file open at `prefix_fd`, whole, then the ZIP archive open at
/// `archive_fd` relocated after it, to `output_fd` (from its current
/// position). False with `*error` set on a read or write failure or an
/// archive that cannot be relocated.
bool write_prefixed_archive(int prefix_fd, int archive_fd, int output_fd, std::string* error);
