/*
 * Works out where a 64-bit little-endian ELF image ends from its own headers, so bytes appended
 * after it do not count. elf_image_end() reads the file header, has parse_elf_header() locate the
 * two tables, and raises a running maximum over the header, the tables and the contents their
 * entries describe. Offsets and sizes come from the file, so table reads are bounded by its size
 * and sums saturate.
 */
#include "payload/elf_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

constexpr std::uint64_t elf64_header_size = 64;
constexpr std::uint64_t program_header_min_size = 56;
constexpr std::uint64_t section_header_min_size = 64;
constexpr std::uint32_t section_without_content = 8;  // SHT_NOBITS

// Assembles the value from the highest byte down, so neither the host's byte order nor the
// alignment of `at` matters: the bytes 34 12 give 0x1234.
std::uint64_t read_le(const unsigned char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes; i-- > 0;) {
        value = value << 8 | at[i];
    }
    return value;
}

/// `count` records of `size` bytes at `offset`, all within the file's
/// `file_size` bytes; empty when any lies outside it or cannot be read.
std::vector<unsigned char> read_table(int fd, std::uint64_t offset, std::uint64_t size,
                                      std::uint64_t count, std::uint64_t file_size) {
    // Cannot overflow here: both factors come from 16-bit fields, so the product stays below 2^32.
    // The test below subtracts instead of adding, as offset + bytes could wrap round for a huge
    // offset.
    const std::uint64_t bytes = size * count;
    if (bytes == 0 || offset > file_size || bytes > file_size - offset) {
        return {};
    }
    std::vector<unsigned char> table(bytes);
    std::uint64_t done = 0;
    while (done < bytes) {
        // pread() may return less than asked, so the loop goes on from `done`; reaching the end of
        // the file early drops the whole table.
        const ssize_t n =
            pread(fd, table.data() + done, bytes - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            return {};
        }
        done += static_cast<std::uint64_t>(n);
    }
    return table;
}

/// offset + size, saturating: a header's fields are the file's to choose.
std::uint64_t end_of(std::uint64_t offset, std::uint64_t size) {
    return offset > UINT64_MAX - size ? UINT64_MAX : offset + size;
}

}  // namespace

std::optional<ElfHeaderTables> parse_elf_header(const unsigned char* bytes, std::uint64_t size) {
    static const unsigned char magic[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* LE */};
    // The size is tested first, since the comparison and the field reads below need those bytes to
    // be there.
    if (size < elf64_header_size || !std::equal(std::begin(magic), std::end(magic), bytes)) {
        return std::nullopt;
    }
    ElfHeaderTables tables;
    tables.program_headers = read_le(bytes + 0x20, 8);
    tables.section_headers = read_le(bytes + 0x28, 8);
    tables.program_header_size = static_cast<std::uint16_t>(read_le(bytes + 0x36, 2));
    tables.program_header_count = static_cast<std::uint16_t>(read_le(bytes + 0x38, 2));
    tables.section_header_size = static_cast<std::uint16_t>(read_le(bytes + 0x3a, 2));
    tables.section_header_count = static_cast<std::uint16_t>(read_le(bytes + 0x3c, 2));
    return tables;
}

std::optional<std::uint64_t> elf_image_end(int fd) {
    struct stat info;
    unsigned char header[elf64_header_size];
    if (fstat(fd, &info) != 0 || pread(fd, header, sizeof header, 0) != sizeof header) {
        return std::nullopt;
    }
    const auto tables = parse_elf_header(header, sizeof header);
    if (!tables) {
        return std::nullopt;
    }
    const auto file_size = static_cast<std::uint64_t>(info.st_size);
    // Only ever raised from here on, so the order in which tables and entries are visited does not
    // matter. The result is not capped at the file's size: a header that claims more yields an end
    // beyond it, and the caller has to compare.
    std::uint64_t end = elf64_header_size;
    if (tables->program_header_count != 0) {
        end = std::max(
            end, end_of(tables->program_headers,
                        std::uint64_t{tables->program_header_size} * tables->program_header_count));
    }
    if (tables->section_header_count != 0) {
        end = std::max(
            end, end_of(tables->section_headers,
                        std::uint64_t{tables->section_header_size} * tables->section_header_count));
    }
    // The minimum keeps the reads at 0x08 and 0x20 inside each record and the loop's step above
    // zero. A table that cannot be read comes back empty and adds nothing beyond the extent
    // counted above.
    if (tables->program_header_size >= program_header_min_size) {
        const auto table = read_table(fd, tables->program_headers, tables->program_header_size,
                                      tables->program_header_count, file_size);
        // An entry with offset 0x1000 and file size 0x200 raises the end to at least 0x1200.
        for (std::size_t at = 0; at < table.size(); at += tables->program_header_size) {
            // p_offset and p_filesz
            end =
                std::max(end, end_of(read_le(&table[at + 0x08], 8), read_le(&table[at + 0x20], 8)));
        }
    }
    if (tables->section_header_size >= section_header_min_size) {
        const auto table = read_table(fd, tables->section_headers, tables->section_header_size,
                                      tables->section_header_count, file_size);
        for (std::size_t at = 0; at < table.size(); at += tables->section_header_size) {
            // Such a section has a size in memory but takes no bytes in the file, so counting it
            // could push the end too far.
            if (read_le(&table[at + 0x04], 4) != section_without_content) {
                // sh_offset and sh_size
                end = std::max(
                    end, end_of(read_le(&table[at + 0x18], 8), read_le(&table[at + 0x20], 8)));
            }
        }
    }
    return end;
}
