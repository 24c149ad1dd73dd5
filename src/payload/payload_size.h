// How much room unpacking a ZIP archive takes, read from its central
// directory by Info-ZIP's zipinfo mode ("unzip -Zt"), before anything is
// written.
#pragma once

#include <string>

/// What an archive holds once unpacked.
struct ArchiveTotals {
    unsigned long long files = 0;
    unsigned long long bytes = 0;  ///< uncompressed, summed over its members
};

/// Reads zipinfo's totals line, "<n> file(s), <m> bytes uncompressed, ...",
/// into `totals`. False, leaving `totals` alone, for any other text.
bool parse_zipinfo_totals(const std::string& text, ArchiveTotals* totals);

/// The bytes a file system with `block_size`-byte blocks needs for the
/// members: their sizes plus, at most, one partly filled block each. Never
/// overflows: saturates at the largest value.
unsigned long long bytes_needed(const ArchiveTotals& totals, unsigned long long block_size);

/// Runs "unzip -Zt <archive>" with no input and its messages discarded, and
/// returns its wait status (-1 when no shell could be started); on exit
/// status 0 fills `totals` when its output could be read and parsed, and sets
/// `*measured` accordingly.
int measure_archive(const std::string& archive_path, ArchiveTotals* totals, bool* measured);
