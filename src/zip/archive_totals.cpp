/*
 * Bounds the disk space unpacked members take, one spare block each.
 */
#include "zip/archive_totals.h"

#include <climits>

unsigned long long bytes_needed(const ArchiveTotals& totals, unsigned long long block_size) {
    // The zero test keeps the division defined.
    if (block_size != 0 && totals.files > ULLONG_MAX / block_size) {
        return ULLONG_MAX;
    }
    const unsigned long long slack = totals.files * block_size;
    return totals.bytes > ULLONG_MAX - slack ? ULLONG_MAX : totals.bytes + slack;
}
