/*
 * Reads a ZIP archive's central directory from an open file, working back from the file's end, and
 * checks that the members' headers and data lie where recorded. Control goes from the end record,
 * through the ZIP64 records when a locator stands before it, to the directory's start, and then
 * entry by entry. The gap between the start found and the start recorded is the length of whatever
 * precedes the archive, and local offsets are shifted by it. The first check that fails ends the
 * read with its own verdict and reason.
 */
#include "zip/zip_directory.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "host/file.h"
#include "zip/zip_format.h"

namespace {

using namespace zip;

/// pread() until `length` bytes are in; false on an error or at an end
/// that came early.
bool read_at(int fd, std::uint64_t position, std::size_t length, unsigned char* buffer) {
    return read_exactly_at(fd, position, buffer, length);
}

// Starts from a fresh ZipDirectory, so a fault found midway hands back none of the members or
// totals gathered before it.
ZipDirectory fault(ZipVerdict verdict, const std::string& reason) {
    ZipDirectory directory;
    directory.verdict = verdict;
    directory.reason = reason;
    return directory;
}

// Counts from one for the reader: index 0 is "entry 1".
std::string entry_label(std::uint64_t index) {
    return "entry " + std::to_string(index + 1);
}

/// The values of the end record (or of the ZIP64 one) that locate the directory.
struct EndValues {
    std::uint64_t disk = 0;
    std::uint64_t directory_disk = 0;
    std::uint64_t entries_on_disk = 0;
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
};

/// The position of the end record whose comment reaches the end of a file of
/// `size` bytes exactly; false when none does. Within the tail, the record
/// nearest the end wins, as a backward search finds it.
bool find_end_record(int fd, std::uint64_t size, std::uint64_t* position, bool* read_failed) {
    *read_failed = false;
    // Keeps the subtractions below from wrapping. read_failed stays false, so the caller reports a
    // missing end record, not a read error.
    if (size < end_size) {
        return false;
    }
    // A record whose comment is at most comment_limit bytes and reaches the file's end cannot
    // begin before this window.
    const std::uint64_t window = std::min<std::uint64_t>(size, end_size + comment_limit);
    std::vector<unsigned char> tail(static_cast<std::size_t>(window));
    if (!read_at(fd, size - window, tail.size(), tail.data())) {
        *read_failed = true;
        return false;
    }
    // The test comes before the decrement, so the body sees window - end_size down to 0 and the
    // unsigned counter never wraps inside it. Starting there also keeps a whole record within the
    // tail.
    for (std::uint64_t at = window - end_size + 1; at-- > 0;) {
        // The signature alone could turn up inside a comment or member data, so the comment length
        // must also land exactly on the end. With a 22-byte record at 0 and a 10-byte comment,
        // only a 32-byte window matches; a stray byte after the archive breaks the match.
        if (get32(&tail[at]) == end_signature && at + end_size + get16(&tail[at + 20]) == window) {
            *position = size - window + at;
            return true;
        }
    }
    return false;
}

/// The value of a ZIP64 extra field for a 32-bit field that says 0xFFFFFFFF:
/// the fields present follow in a fixed order, each only when needed.
struct Zip64Needs {
    bool uncompressed = false;
    bool compressed = false;
    bool offset = false;
    bool disk = false;
};

/// Fills the needed values from the extra field `extra` of `length` bytes;
/// false when a needed value is missing.
bool read_zip64_extra(const unsigned char* extra, std::size_t length, const Zip64Needs& needs,
                      ZipMemberEntry* entry, std::uint64_t* local_offset, std::uint64_t* disk) {
    std::size_t at = 0;
    while (at + 4 <= length) {
        const std::uint16_t id = get16(extra + at);
        const std::size_t block = get16(extra + at + 2);
        // A block that claims more than is left ends the walk, and the last line then decides
        // whether anything needed was missed.
        if (at + 4 + block > length) {
            break;
        }
        if (id == zip64_extra_id) {
            const unsigned char* value = extra + at + 4;
            std::size_t left = block;
            // A value that is not needed takes up no bytes, so the position of each depends on the
            // ones needed before it. When only the offset is needed, it is the block's first 8
            // bytes; when the uncompressed size is needed too, the offset is the next 8.
            auto take64 = [&](bool needed, std::uint64_t* out) {
                if (!needed) {
                    return true;
                }
                if (left < 8) {
                    return false;
                }
                *out = get64(value);
                value += 8;
                left -= 8;
                return true;
            };
            std::uint64_t disk_value = 0;
            if (!take64(needs.uncompressed, &entry->uncompressed_size) ||
                !take64(needs.compressed, &entry->compressed_size) ||
                !take64(needs.offset, local_offset)) {
                return false;
            }
            // The disk number comes last and is 4 bytes wide, unlike the values before it.
            if (needs.disk) {
                if (left < 4) {
                    return false;
                }
                disk_value = get32(value);
                *disk = disk_value;
            }
            return true;
        }
        at += 4 + block;
    }
    // Without a ZIP64 block the entry is still good, provided its 32-bit fields hold the real
    // values.
    return !needs.uncompressed && !needs.compressed && !needs.offset && !needs.disk;
}

}  // namespace

ZipDirectory read_zip_directory(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return fault(ZipVerdict::unreadable, "the file's size cannot be read");
    }
    // Everything below is placed by counting back from st_size, which does not give a content
    // length for a pipe or a device.
    if (!S_ISREG(info.st_mode)) {
        return fault(ZipVerdict::unreadable, "not a regular file");
    }
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

    std::uint64_t end_position = 0;
    bool read_failed = false;
    if (!find_end_record(fd, size, &end_position, &read_failed)) {
        return read_failed ? fault(ZipVerdict::unreadable, "the file's end cannot be read")
                           : fault(ZipVerdict::no_end_record, "no end record ends the file");
    }
    unsigned char end[end_size];
    if (!read_at(fd, end_position, sizeof end, end)) {
        return fault(ZipVerdict::unreadable, "the end record cannot be read");
    }
    EndValues values;
    values.disk = get16(end + 4);
    values.directory_disk = get16(end + 6);
    values.entries_on_disk = get16(end + 8);
    values.entries = get16(end + 10);
    values.directory_size = get32(end + 12);
    values.directory_offset = get32(end + 16);

    ZipDirectory result;
    // The directory ends where the last end record before it begins.
    std::uint64_t directory_end = end_position;
    unsigned char locator[zip64_locator_size];
    // The size test keeps the subtraction from wrapping. A locator that cannot be read counts as
    // absent, and the end record's own values are then used if they need no ZIP64 record.
    if (end_position >= zip64_locator_size &&
        read_at(fd, end_position - zip64_locator_size, sizeof locator, locator) &&
        get32(locator) == zip64_locator_signature) {
        result.zip64 = true;
        const std::uint64_t locator_position = end_position - zip64_locator_size;
        const std::uint64_t recorded = get64(locator + 8);
        // A disk total of 0 is accepted as well as 1.
        if (get32(locator + 4) != 0 || get32(locator + 16) > 1) {
            return fault(ZipVerdict::malformed, "the archive spans several disks");
        }
        // Just before the locator, where it lies whatever came before the
        // archive; else where recorded, for a record with extensible data.
        unsigned char record[zip64_end_size];
        std::uint64_t record_position = 0;
        bool found = false;
        // The record's size field leaves out the 12 bytes of its signature and of the field
        // itself, so a plain record says zip64_end_size - 12. One with extensible data says more
        // and is left to the second attempt.
        if (locator_position >= zip64_end_size &&
            read_at(fd, locator_position - zip64_end_size, sizeof record, record) &&
            get32(record) == zip64_end_signature && get64(record + 4) == zip64_end_size - 12) {
            record_position = locator_position - zip64_end_size;
            found = true;
        } else if (recorded <= locator_position && locator_position - recorded >= zip64_end_size &&
                   read_at(fd, recorded, sizeof record, record) &&
                   get32(record) == zip64_end_signature &&
                   get64(record + 4) == locator_position - recorded - 12) {
            record_position = recorded;
            found = true;
        }
        if (!found) {
            return fault(ZipVerdict::malformed, "the ZIP64 end record is missing");
        }
        // The ZIP64 record replaces all six values, including those that would have fitted the end
        // record.
        values.disk = get32(record + 16);
        values.directory_disk = get32(record + 20);
        values.entries_on_disk = get64(record + 24);
        values.entries = get64(record + 32);
        values.directory_size = get64(record + 40);
        values.directory_offset = get64(record + 48);
        directory_end = record_position;
    } else if (values.entries == 0xffff || values.entries_on_disk == 0xffff ||
               values.directory_size == 0xffffffff || values.directory_offset == 0xffffffff) {
        return fault(ZipVerdict::malformed,
                     "the end record's values need ZIP64 records, which are missing");
    }

    // Also refuses a disk number of 0xffff in a plain end record, which the ZIP64 test above does
    // not look at.
    if (values.disk != 0 || values.directory_disk != 0) {
        return fault(ZipVerdict::malformed, "the archive spans several disks");
    }
    if (values.entries_on_disk != values.entries) {
        return fault(ZipVerdict::malformed, "the end record's entry counts disagree");
    }
    if (values.directory_size > directory_end) {
        return fault(ZipVerdict::malformed, "the directory would begin before the file");
    }
    // Derived from the end and the size, not from the recorded offset, so bytes put before the
    // archive do no harm. A directory ending at 5000 with 300 bytes starts at 4700; if 700 is
    // recorded, the prefix is 4000.
    const std::uint64_t directory_start = directory_end - values.directory_size;
    // The archive's front can only have grown by a prefix. If the directory starts at 4700 but
    // 5200 is recorded, 500 bytes have gone.
    if (values.directory_offset > directory_start) {
        return fault(ZipVerdict::cut, "bytes are missing before the directory");
    }
    const std::uint64_t prefix = directory_start - values.directory_offset;
    // Bounds the allocation below, whose size comes from the file.
    if (values.directory_size > zip_directory_limit) {
        return fault(ZipVerdict::malformed, "the directory is larger than this reader takes");
    }
    // Each entry takes at least central_size bytes. Dividing avoids the overflow that multiplying
    // a 64-bit count could cause.
    if (values.entries > values.directory_size / central_size) {
        return fault(ZipVerdict::malformed, "the directory is too small for its entries");
    }

    std::vector<unsigned char> directory(static_cast<std::size_t>(values.directory_size));
    if (!read_at(fd, directory_start, directory.size(), directory.data())) {
        return fault(ZipVerdict::unreadable, "the directory cannot be read");
    }
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < values.entries; ++index) {
        const std::string label = entry_label(index);
        // `at` never passes the directory's size, because the length check below holds for each
        // entry before it advances; the subtraction therefore cannot wrap.
        if (directory.size() - at < central_size || get32(&directory[at]) != central_signature) {
            return fault(ZipVerdict::malformed, label + " has no central header");
        }
        const unsigned char* header = &directory[at];
        const std::size_t name_length = get16(header + 28);
        const std::size_t extra_length = get16(header + 30);
        const std::size_t comment_length = get16(header + 32);
        if (directory.size() - at - central_size < name_length + extra_length + comment_length) {
            return fault(ZipVerdict::malformed, label + " runs past the directory's end");
        }
        ZipMemberEntry entry;
        entry.name.assign(reinterpret_cast<const char*>(header + central_size), name_length);
        // The upper byte of the version-made-by field names the system whose conventions the
        // external attributes follow.
        entry.made_by = header[5];
        entry.compressed_size = get32(header + 20);
        entry.uncompressed_size = get32(header + 24);
        entry.external_attributes = get32(header + 38);
        std::uint64_t disk = get16(header + 34);
        std::uint64_t local_offset = get32(header + 42);
        Zip64Needs needs;
        // All ones in a field means that the real value is in the ZIP64 extra field, which then
        // overwrites it in place.
        needs.uncompressed = entry.uncompressed_size == 0xffffffff;
        needs.compressed = entry.compressed_size == 0xffffffff;
        needs.offset = local_offset == 0xffffffff;
        needs.disk = disk == 0xffff;
        if (!read_zip64_extra(header + central_size + name_length, extra_length, needs, &entry,
                              &local_offset, &disk)) {
            return fault(ZipVerdict::malformed, label + " lacks its ZIP64 values");
        }
        if (disk != 0) {
            return fault(ZipVerdict::malformed, label + " lies on another disk");
        }
        at += central_size + name_length + extra_length + comment_length;

        // The local header and the data after it, inside the file and before
        // the directory.
        if (local_offset > size - prefix || size - prefix - local_offset < local_size) {
            return fault(ZipVerdict::cut, label + "'s local header lies past the end of the file");
        }
        // Cannot overflow, since the offset was just held to size - prefix. With a prefix of 4000,
        // a recorded offset of 0 is byte 4000 of the file.
        const std::uint64_t local_position = prefix + local_offset;
        // The min() turns a position beyond the directory's start into a distance of 0 instead of
        // a wrapped, huge one, so it fails here as well.
        if (directory_start - std::min(directory_start, local_position) < local_size) {
            return fault(ZipVerdict::malformed, label + "'s local header lies in the directory");
        }
        unsigned char local[local_size];
        if (!read_at(fd, local_position, sizeof local, local)) {
            return fault(ZipVerdict::unreadable, label + "'s local header cannot be read");
        }
        if (get32(local) != local_signature) {
            return fault(ZipVerdict::malformed, label + " has no local header");
        }
        // The name and extra lengths come from the local header, as its extra field may differ in
        // length from the central one.
        const std::uint64_t data_start =
            local_position + local_size + get16(local + 26) + get16(local + 28);
        // Tested before the directory's bound, which such data would also break, so that a short
        // file is reported as cut and not as malformed.
        if (data_start > size || size - data_start < entry.compressed_size) {
            return fault(ZipVerdict::cut, label + "'s data run past the end of the file");
        }
        if (data_start > directory_start || directory_start - data_start < entry.compressed_size) {
            return fault(ZipVerdict::malformed, label + "'s data run into the directory");
        }
        // A position in the file, prefix included: inspect_payload() compares the smallest of
        // these with the end of the ELF image.
        entry.local_header_position = local_position;
        result.totals.files += 1;
        // Saturates, so that absurd sizes make bytes_needed() ask for too much room and never wrap
        // to a small figure.
        result.totals.bytes = entry.uncompressed_size > ULLONG_MAX - result.totals.bytes
                                  ? ULLONG_MAX
                                  : result.totals.bytes + entry.uncompressed_size;
        result.members.push_back(std::move(entry));
    }
    // Catches an entry count recorded too low, which would otherwise drop the remaining members
    // silently.
    if (at != directory.size()) {
        return fault(ZipVerdict::malformed, "the directory holds more than its entries");
    }
    result.verdict = ZipVerdict::complete;
    result.prefix_bytes = prefix;
    result.directory_position = directory_start;
    return result;
}
