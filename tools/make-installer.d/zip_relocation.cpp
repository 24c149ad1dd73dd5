/*
 * Builds one file out of a prefix and a ZIP archive, with the archive's offsets counted from the
 * start of the result. write_prefixed_archive() drives it: read_zip_end() finds the directory,
 * relocated_directory() rebuilds the directory and end records in memory, and only then are the
 * prefix, the members' bytes and the rebuilt tail written in that order. Entries pass through
 * RawEntry, which holds values already widened from ZIP64, so the rebuilding code decides afresh
 * how each offset is stored. Failures travel up as false or nullopt, with the reason in `*error`.
 */
#include "zip_relocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/file.h"
#include "zip/zip_format.h"

namespace {

using namespace zip;

constexpr std::uint64_t locator_size = zip64_locator_size;
// As std::uint64_t, this gives `end_size + max_comment` the same type as the file size, which
// std::min requires.
constexpr std::uint64_t max_comment = comment_limit;

// Does no bounds check: the caller must know that `at + bytes` lies within `text`.
std::uint64_t get(const std::string& text, std::size_t at, int bytes) {
    return zip::get(reinterpret_cast<const unsigned char*>(text.data()) + at, bytes);
}

// Appends the low `bytes` bytes of `value`, lowest first: 0x0102 in 2 bytes becomes 02 01. Higher
// bytes are dropped silently, so a value that may not fit has to be clamped or refused beforehand.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>(value >> (8 * i) & 0xff);
    }
}

// Overwrites in place, in the same byte order as put(); the text must already reach `at + bytes`.
void set(std::string& text, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        text[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
    }
}

bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string* out) {
    out->assign(size, '\0');
    return read_exactly_at(fd, offset, &(*out)[0], size);
}

/// Copies `size` bytes from `from` at `offset` to `to`.
bool copy_range(int from, std::uint64_t offset, std::uint64_t size, int to) {
    std::vector<char> buffer(1 << 20);
    while (size > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        const ssize_t n = read_some_at(from, buffer.data(), want, offset);
        // A read of 0 bytes means the file ended before `size` bytes were copied. It counts as
        // failure, since the loop would otherwise never finish.
        if (n <= 0 || write_all(to, buffer.data(), static_cast<std::size_t>(n)) != 0) {
            return false;
        }
        // A read may return less than was asked for, so the position moves by what arrived.
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// Returns false so that a caller can set the reason and leave in one statement.
bool fail(std::string* error, const char* reason) {
    *error = reason;
    return false;
}

/// A central directory entry taken apart: its fixed header as it stands,
/// its name, comment and extra fields other than ZIP64, and its values with
/// the ZIP64 ones resolved.
struct RawEntry {
    std::string header;
    std::string name;
    std::string other_extra;
    std::string comment;
    // The big_ flags record which header fields were all ones, meaning that the value came from
    // the ZIP64 field.
    bool big_size = false;
    bool big_compressed = false;
    bool big_offset = false;
    bool big_disk = false;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t offset = 0;
    std::uint64_t disk = 0;
};

/// Parses the entry at `*at` in `directory` and moves `*at` past it.
bool parse_entry(const std::string& directory, std::size_t* at, RawEntry* entry,
                 std::string* error) {
    const std::size_t start = *at;
    // `*at` never passes the end of `directory`, so the subtraction cannot wrap. The size test
    // comes first because get() would otherwise read beyond the text.
    if (directory.size() - start < central_size || get(directory, start, 4) != central_signature) {
        return fail(error, "the ZIP directory is malformed");
    }
    const std::size_t name_size = get(directory, start + 28, 2);
    const std::size_t extra_size = get(directory, start + 30, 2);
    const std::size_t comment_size = get(directory, start + 32, 2);
    if (directory.size() - start < central_size + name_size + extra_size + comment_size) {
        return fail(error, "the ZIP directory is malformed");
    }
    entry->header = directory.substr(start, central_size);
    entry->name = directory.substr(start + central_size, name_size);
    const std::string extra = directory.substr(start + central_size + name_size, extra_size);
    entry->comment = directory.substr(start + central_size + name_size + extra_size, comment_size);
    *at = start + central_size + name_size + extra_size + comment_size;

    const std::string& header = entry->header;
    entry->big_size = get(header, 24, 4) == max32;
    entry->big_compressed = get(header, 20, 4) == max32;
    entry->big_offset = get(header, 42, 4) == max32;
    entry->big_disk = get(header, 34, 2) == max16;
    std::string zip64;
    // Each extra field is a 2-byte id, a 2-byte length and that many bytes of data, so a length of
    // 8 moves `field` on by 12.
    for (std::size_t field = 0; field < extra.size();) {
        if (extra.size() - field < 4 || extra.size() - field - 4 < get(extra, field + 2, 2)) {
            return fail(error, "an extra field in the ZIP directory is malformed");
        }
        const std::size_t field_size = 4 + get(extra, field + 2, 2);
        if (get(extra, field, 2) == zip64_extra_id) {
            // Kept apart from other_extra because relocated_directory() writes a new ZIP64 field;
            // copying the old one too would leave two.
            zip64 = extra.substr(field + 4, field_size - 4);
        } else {
            entry->other_extra += extra.substr(field, field_size);
        }
        field += field_size;
    }
    // The ZIP64 field holds, in this order, each value whose 32-bit field is
    // all ones.
    std::size_t next = 0;
    auto value = [&zip64, &next](bool big, std::uint64_t narrow, int bytes, std::uint64_t* out) {
        if (!big) {
            *out = narrow;
            return true;
        }
        if (zip64.size() - std::min(next, zip64.size()) < static_cast<std::size_t>(bytes)) {
            return false;
        }
        *out = get(zip64, next, bytes);
        next += static_cast<std::size_t>(bytes);
        return true;
    };
    // The order of these calls is the order of the values in the field, not of the header, where
    // the compressed size comes first. With only size and offset all ones, size takes bytes 0 to 7
    // and offset bytes 8 to 15.
    if (!value(entry->big_size, get(header, 24, 4), 8, &entry->size) ||
        !value(entry->big_compressed, get(header, 20, 4), 8, &entry->compressed_size) ||
        !value(entry->big_offset, get(header, 42, 4), 8, &entry->offset) ||
        !value(entry->big_disk, get(header, 34, 2), 4, &entry->disk)) {
        return fail(error, "a ZIP64 extra field in the ZIP directory is too short");
    }
    return true;
}

}  // namespace

std::optional<ZipEnd> read_zip_end(int fd, std::string* error) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    const auto file_size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t tail_size = std::min(file_size, end_size + max_comment);
    std::string tail;
    if (!read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size), &tail)) {
        *error = "cannot read the file";
        return std::nullopt;
    }
    // The record whose comment ends where the file ends; searched from the
    // end, so a comment that holds a record's signature does not mislead.
    std::optional<std::size_t> found;
    // The decrement happens in the condition, so the first position tried is `tail.size() -
    // end_size` and the last is 0. A tail shorter than an end record starts at 0 and is not
    // searched at all.
    for (std::size_t at = tail.size() >= end_size ? tail.size() - end_size + 1 : 0; at-- > 0;) {
        if (get(tail, at, 4) == end_signature &&
            at + end_size + get(tail, at + 20, 2) == tail.size()) {
            found = at;
            break;
        }
    }
    if (!found) {
        *error = "no ZIP end record at the end of the file";
        return std::nullopt;
    }
    const std::size_t at = *found;
    ZipEnd end;
    end.records_offset = file_size - tail_size + at;
    end.entries = get(tail, at + 10, 2);
    end.directory_size = get(tail, at + 12, 4);
    end.directory_offset = get(tail, at + 16, 4);
    end.comment = tail.substr(at + end_size);
    if (get(tail, at + 4, 2) != 0 || get(tail, at + 6, 2) != 0) {
        *error = "a ZIP archive split over several files";
        return std::nullopt;
    }
    std::string locator;
    // The locator sits directly before the end record. The size comparison keeps the subtraction
    // from wrapping when the file has too few bytes there.
    if (end.records_offset >= locator_size &&
        read_at(fd, end.records_offset - locator_size, locator_size, &locator) &&
        get(locator, 0, 4) == zip64_locator_signature) {
        const std::uint64_t record_offset = get(locator, 8, 8);
        std::string record;
        // The record has to begin before its locator does, or at the latest where it does; its
        // offset is used as a position in this file, which fits an archive that starts at byte 0.
        if (record_offset > end.records_offset - locator_size ||
            !read_at(fd, record_offset, zip64_end_size, &record) ||
            get(record, 0, 4) != zip64_end_signature) {
            *error = "the ZIP64 end record is missing";
            return std::nullopt;
        }
        end.zip64 = true;
        // Moved back to the ZIP64 record, because that is where the directory ends;
        // write_prefixed_archive() compares the two.
        end.records_offset = record_offset;
        end.entries = get(record, 32, 8);
        end.directory_size = get(record, 40, 8);
        end.directory_offset = get(record, 48, 8);
    }
    return end;
}

std::optional<std::string> relocated_directory(const std::string& directory, const ZipEnd& end,
                                               std::uint64_t shift, std::string* error) {
    std::string out;
    std::size_t at = 0;
    // If the end record promises more entries than the directory holds, parse_entry() runs out of
    // bytes and the whole call fails.
    for (std::uint64_t count = 0; count < end.entries; ++count) {
        RawEntry entry;
        if (!parse_entry(directory, &at, &entry, error)) {
            return std::nullopt;
        }
        // Checked before adding, as the sum would wrap to a small offset.
        if (entry.offset > UINT64_MAX - shift) {
            *error = "an offset in the ZIP directory is too large";
            return std::nullopt;
        }
        const std::uint64_t moved = entry.offset + shift;
        std::string& header = entry.header;
        // The ZIP64 values in the order the field holds them: each one only
        // where its 32-bit field says so.
        std::string values;
        if (entry.big_size) {
            put(values, entry.size, 8);
        }
        if (entry.big_compressed) {
            put(values, entry.compressed_size, 8);
        }
        // All ones is the marker for "see the ZIP64 field", so a moved offset equal to max32 needs
        // the field as well. 0xfffffff0 moved by 0x20 gives 0x100000010 and goes there; an offset
        // of 5 that was stored as ZIP64 and moves by 100 becomes a plain 105.
        if (moved >= max32) {
            put(values, moved, 8);
            set(header, 42, max32, 4);
        } else {
            set(header, 42, moved, 4);
        }
        if (entry.big_disk) {
            put(values, entry.disk, 4);
        }
        std::string new_extra;
        if (!values.empty()) {
            put(new_extra, zip64_extra_id, 2);
            put(new_extra, values.size(), 2);
            new_extra += values;
            // Raised where it is too low, but an entry that already needs a later version keeps
            // it.
            if (get(header, 6, 2) < zip64_version) {
                set(header, 6, zip64_version, 2);
            }
        }
        new_extra += entry.other_extra;
        // The header stores this length in 2 bytes, and an added ZIP64 field can push it past
        // them.
        if (new_extra.size() > max16) {
            *error = "an entry's extra fields grow too large";
            return std::nullopt;
        }
        set(header, 30, new_extra.size(), 2);
        out += header + entry.name + new_extra + entry.comment;
    }

    const std::uint64_t directory_offset = end.directory_offset + shift;
    // Taken before the end records are appended to `out`, so that it counts the entries alone.
    const std::uint64_t directory_size = out.size();
    const bool zip64 =
        end.zip64 || directory_offset >= max32 || directory_size >= max32 || end.entries >= max16;
    if (zip64) {
        const std::uint64_t record_offset = directory_offset + directory_size;
        put(out, zip64_end_signature, 4);
        // The record's own size leaves out its signature (4 bytes) and this field (8).
        put(out, zip64_end_size - 12, 8);
        put(out, zip64_version, 2);  // made by
        put(out, zip64_version, 2);  // needed
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, end.entries, 8);
        put(out, end.entries, 8);
        put(out, directory_size, 8);
        put(out, directory_offset, 8);
        put(out, zip64_locator_signature, 4);
        put(out, 0, 4);
        put(out, record_offset, 8);
        put(out, 1, 4);
    }
    put(out, end_signature, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    // Clamped to all ones, which sends readers to the ZIP64 record. Unclamped, 70000 entries would
    // be cut to their low 16 bits and read as 4464.
    put(out, std::min<std::uint64_t>(end.entries, max16), 2);
    put(out, std::min<std::uint64_t>(end.entries, max16), 2);
    put(out, std::min<std::uint64_t>(directory_size, max32), 4);
    put(out, std::min<std::uint64_t>(directory_offset, max32), 4);
    put(out, end.comment.size(), 2);
    out += end.comment;
    return out;
}

bool write_prefixed_archive(int prefix_fd, int archive_fd, int output_fd, std::string* error) {
    struct stat prefix;
    if (fstat(prefix_fd, &prefix) != 0) {
        return fail(error, "cannot read the bootstrap");
    }
    const auto end = read_zip_end(archive_fd, error);
    if (!end) {
        return false;
    }
    // The directory must end exactly where the end records begin: at offset 1000 with 200 bytes,
    // they start at 1200. An archive already behind a prefix its offsets ignore fails this. The
    // first test keeps the subtraction from wrapping.
    if (end->directory_offset > end->records_offset ||
        end->directory_size != end->records_offset - end->directory_offset) {
        return fail(error, "the payload's ZIP directory is not where its end record says");
    }
    std::string directory;
    if (!read_at(archive_fd, end->directory_offset, static_cast<std::size_t>(end->directory_size),
                 &directory)) {
        return fail(error, "cannot read the payload's ZIP directory");
    }
    const auto relocated =
        relocated_directory(directory, *end, static_cast<std::uint64_t>(prefix.st_size), error);
    if (!relocated) {
        return false;
    }
    // The bytes before the directory go out unchanged right after the prefix, so what was at
    // offset 0 lands at `prefix.st_size`, the shift used above. The offsets hold only if
    // `output_fd` stands at the start of its file. A failure here can leave a partial output.
    if (!copy_range(prefix_fd, 0, static_cast<std::uint64_t>(prefix.st_size), output_fd) ||
        !copy_range(archive_fd, 0, end->directory_offset, output_fd) ||
        write_all(output_fd, relocated->data(), relocated->size()) != 0) {
        *error = std::string("cannot write the installer: ") + std::strerror(errno);
        return false;
    }
    return true;
}
