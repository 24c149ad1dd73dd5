// How much room unpacking an archive takes, from the totals of its
// central directory (read_zip_directory()), before anything is written.
#pragma once

/// What an archive holds once unpacked.
struct ArchiveTotals {
    unsigned long long files = 0;
    unsigned long long bytes = 0;  ///< uncompressed, summed over its members
};

/// The bytes a file system with `block_size`-byte blocks needs for the
/// members: their sizes plus, at most, one partly filled block each. Never
/// overflows: saturates at the largest value.
unsigned long long bytes_needed(const ArchiveTotals& totals, unsigned long long block_size);
