// Reading a ZIP archive's central directory from an open file: what the
// archive holds and whether the file is whole, learnt before anything is
// unpacked. The archive may follow other bytes (the bootstrap
// executable that a shipped installer starts with); its end record must end
// the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip/archive_totals.h"

/// What reading the directory found out about the file as a whole.
enum class ZipVerdict {
    /// The end record ends the file, and the directory and every member's
    /// local header and data lie inside the file, before the directory.
    complete,
    /// No end record ends the file exactly: a file cut anywhere before its
    /// last byte, or no archive at all.
    no_end_record,
    /// The directory or a member's data runs past the end of the file, or
    /// bytes are missing before the directory.
    cut,
    /// The records contradict themselves or one another.
    malformed,
    /// The file could not be read (an fstat() or read error); not a fault of
    /// the archive that can be told.
    unreadable,
};

/// One member as the central directory describes it.
struct ZipMemberEntry {
    /// The name as stored, bytes as they are ("dir/file" for a member in a
    /// subdirectory).
    std::string name;
    /// From the ZIP64 extra field where the 32-bit field is 0xFFFFFFFF. The
    /// compressed size bounds the member's data, which must lie inside the
    /// file and before the directory; the uncompressed one is what
    /// unpacking writes.
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    /// Where the member's local header lies, counted from the file's first
    /// byte (the prefix included).
    std::uint64_t local_header_position = 0;
    /// The upper byte of "version made by" (zip::made_on_unix: the upper 16
    /// bits of `external_attributes` are a Unix mode).
    unsigned made_by = 0;
    std::uint32_t external_attributes = 0;
};

/// What read_zip_directory() learnt.
struct ZipDirectory {
    ZipVerdict verdict = ZipVerdict::unreadable;
    /// Why the verdict is not `complete`, in a few words for a log; "" when
    /// it is.
    std::string reason;
    /// The members in the directory's order; empty unless complete.
    std::vector<ZipMemberEntry> members;
    /// Members counted (directories too) and their
    /// uncompressed sizes summed (saturating); zero unless complete.
    ArchiveTotals totals;
    /// Bytes before the archive that its recorded offsets do not count: 0 for
    /// an archive whose offsets count from the file's first byte (as
    /// tools/make-installer writes them, `zip -A`), the length of what was
    /// put in front of it otherwise. Valid when complete.
    std::uint64_t prefix_bytes = 0;
    /// Where the central directory begins, counted from the file's first
    /// byte. Valid when complete.
    std::uint64_t directory_position = 0;
    /// The archive has ZIP64 end records.
    bool zip64 = false;
};

/// The largest central directory read_zip_directory() reads (it reads it
/// whole); a larger one is `malformed`. An installer's directory holds a few
/// members.
constexpr std::uint64_t zip_directory_limit = 16u * 1024 * 1024;

/// Reads the central directory of the ZIP archive that ends the regular file
/// open as `fd`, without moving its file offset (pread only). Every read is
/// bounded by the file's size as fstat() gives it, and memory by
/// zip_directory_limit plus the 64 KiB tail that holds the end record.
///
/// The end record taken is the one whose comment reaches the file's last byte
/// exactly (searched within the last 22 + 65535 bytes), so the record of an
/// archive stored inside the payload is never taken for the payload's own in
/// a file cut short. A ZIP64 locator just before it leads to the ZIP64 end
/// record, whose values replace the 32-bit ones; 32-bit values of
/// 0xFFFF / 0xFFFFFFFF without a locator are `malformed`. The directory is taken to
/// lie just before the end record (the ZIP64 one when there is one); how far that is beyond the
/// offset recorded is the prefix, which every member's recorded offset is shifted by. Each member's
/// local header is read to check that its signature is there and that its data end before the
/// directory.
ZipDirectory read_zip_directory(int fd);
