/*
 * Checks that a ZIP archive can be placed behind other bytes by rewriting its directory and end
 * records, so that the stored offsets count from the start of the joined file. The small cases
 * start from an archive made by make_zip(); the 4 GiB case is assembled field by field with put().
 * A test reads the end records and directory with directory_of(), passes both to
 * relocated_directory(), lays the result out with write_sparse(), then reads it back with
 * entries_of(), unzip and the program's own readers. One test goes through
 * write_prefixed_archive() instead, and the last covers files whose end record is not at their
 * end.
 */
#include "zip_relocation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/file.h"
#include "test_support.h"
#include "zip/zip_directory.h"
#include "zip_listing.h"

namespace {

// The first value that no longer fits a 32-bit ZIP field. The cast comes before the shift because
// shifting a 32-bit int by 32 is undefined.
constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;

// Appends the low `bytes` bytes of `value`, lowest first, as ZIP stores numbers: put(out, 0x031e,
// 2) appends 1e, then 03. Higher bytes are dropped silently, so the caller picks a width that
// holds the value, 8 at most.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>(value >> (8 * i) & 0xff);
    }
}

// The inverse of put(): starts at the highest byte and shifts it up as lower ones join. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended over the rest. Nothing checks
// bounds, so `at + bytes` must lie within `text`.
std::uint64_t get(const std::string& text, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes; i-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(text[at + i]);
    }
    return value;
}

Descriptor open_read(const std::string& path) {
    return Descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Descriptor open_write(const std::string& path) {
    return Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// A single pwrite() with no retry: a short write counts as failure, just as an error does. Since
// the offset is explicit, writing past the current end leaves a hole, which the sparse archives
// rely on.
bool pwrite_all(int fd, const std::string& bytes, std::uint64_t offset) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(bytes.size());
}

/// One central directory entry as a reader sees it.
struct Entry {
    std::string name;
    std::uint32_t offset32 = 0;
    std::uint16_t version_needed = 0;
    // The values carry no labels. The format orders them uncompressed size, compressed size,
    // offset, and includes only those whose 32-bit field is 0xffffffff, so a lone value may be the
    // offset.
    std::vector<std::uint64_t> zip64;  ///< the ZIP64 extra field's 8-byte values
};

// Walks `count` records from the start of `directory`, each 46 fixed bytes followed by name, extra
// fields and comment. A wrong signature is reported but does not stop the walk, so later failures
// may only follow from the first.
std::vector<Entry> entries_of(const std::string& directory, std::uint64_t count) {
    std::vector<Entry> entries;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(get(directory, at, 4), 0x02014b50u);
        Entry entry;
        const std::size_t name_size = get(directory, at + 28, 2);
        const std::size_t extra_size = get(directory, at + 30, 2);
        entry.name = directory.substr(at + 46, name_size);
        entry.offset32 = static_cast<std::uint32_t>(get(directory, at + 42, 4));
        entry.version_needed = static_cast<std::uint16_t>(get(directory, at + 6, 2));
        // Each extra field is a 2-byte tag, a 2-byte size and the body. The size leaves out those
        // 4 leading bytes, hence the step of 4 + size; fields with a tag other than 1 are stepped
        // over.
        for (std::size_t field = at + 46 + name_size; field < at + 46 + name_size + extra_size;) {
            const std::size_t size = get(directory, field + 2, 2);
            if (get(directory, field, 2) == 1) {
                // Takes whole 8-byte values only: a body of 24 bytes gives three, and a shorter
                // remainder at the end is ignored.
                for (std::size_t value = 0; value + 8 <= size; value += 8) {
                    entry.zip64.push_back(get(directory, field + 4 + value, 8));
                }
            }
            field += 4 + size;
        }
        entries.push_back(entry);
        at += 46 + name_size + extra_size + get(directory, at + 32, 2);
    }
    return entries;
}

/// The archive at `path`: its end records and its directory's bytes.
std::pair<ZipEnd, std::string> directory_of(const std::string& path) {
    const Descriptor file = open_read(path);
    std::string error;
    const auto end = read_zip_end(file.get(), &error);
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    // After a failure the caller gets a zeroed ZipEnd and an empty directory.
    EXPECT_TRUE(end) << error;
    if (!end) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(end->directory_size), '\0');
    EXPECT_EQ(
        pread(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(end->directory_offset)),
        static_cast<ssize_t>(bytes.size()));
    return {*end, bytes};
}

/// Lays the archive `source` (its bytes before its directory, then
/// `relocated`) `shift` bytes into a sparse file at `path`.
void write_sparse(const std::string& path, const std::string& source, const ZipEnd& end,
                  std::uint64_t shift, const std::string& relocated) {
    const Descriptor in = open_read(source);
    const Descriptor out = open_write(path);
    // A fatal assertion here leaves this function only; the calling test goes on and fails at its
    // next check of the file.
    ASSERT_TRUE(in && out);
    // Growing the empty file to `shift` makes the prefix one hole, so gigabytes of it take up
    // almost no disk space.
    ASSERT_EQ(ftruncate(out.get(), static_cast<off_t>(shift)), 0);
    // Only the data the source holds is copied: its holes stay holes.
    const auto limit = static_cast<off_t>(end.directory_offset);
    // lseek() returns -1 when no data follows, which ends the loop. It moves the descriptor's
    // position, but the reads below use pread() with their own offset.
    for (off_t data = lseek(in.get(), 0, SEEK_DATA); data >= 0 && data < limit;) {
        // The last stretch of data runs on into the old directory, so it is cut at `limit`. The
        // end of a file counts as a hole, so a stretch reaching it has an end too. On a file
        // system that reports no holes, the whole range comes back as one stretch and is buffered
        // in memory at once.
        const off_t hole = std::min(lseek(in.get(), data, SEEK_HOLE), limit);
        std::string bytes(static_cast<std::size_t>(hole - data), '\0');
        ASSERT_EQ(pread(in.get(), bytes.data(), bytes.size(), data),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(pwrite_all(out.get(), bytes, shift + static_cast<std::uint64_t>(data)));
        data = lseek(in.get(), hole, SEEK_DATA);
    }
    // `relocated` must hold the new end records as well as the directory, since nothing is written
    // after it.
    ASSERT_TRUE(pwrite_all(out.get(), relocated, shift + end.directory_offset));
}

/// unzip reads the directory without "extra bytes" warnings (exit 0), its
/// listing discarded.
int unzip_lists(const std::string& path) {
    // The path reaches the shell as $0, so its characters are never parsed as shell code. Listing
    // reads no member data, which lets the 4 GiB archive pass despite its made-up CRC.
    return run_program({"sh", "-c", "unzip -qql \"$0\" >/dev/null", path});
}

TEST(ZipRelocation, AnArchiveBehindAPrefixReadsFromByteZero) {
    TempDir dir;
    make_zip(dir / "payload.zip",
             {{"bundle.zip", std::string(5000, 'b')}, {"url.txt", "https://a.test/x"}});
    write_file(dir / "bootstrap", std::string(12345, '\x7f'));
    {
        const Descriptor prefix = open_read(dir / "bootstrap");
        const Descriptor payload = open_read(dir / "payload.zip");
        const Descriptor out = open_write(dir / "installer");
        std::string error;
        ASSERT_TRUE(write_prefixed_archive(prefix.get(), payload.get(), out.get(), &error))
            << error;
    }
    EXPECT_EQ(run_program({"unzip", "-tqq", dir / "installer"}), 0);
    const auto [before, _] = directory_of(dir / "payload.zip");
    const auto [after, directory] = directory_of(dir / "installer");
    EXPECT_EQ(after.directory_offset, before.directory_offset + 12345);
    EXPECT_FALSE(after.zip64);
    const auto entries = entries_of(directory, after.entries);
    ASSERT_EQ(entries.size(), 2u);
    // The first member's local header was at 0, so its new offset is exactly the prefix's length.
    EXPECT_EQ(entries[0].offset32, 12345u);
    EXPECT_TRUE(entries[0].zip64.empty());
    EXPECT_EQ(read_file(dir / "installer").substr(0, 12345), std::string(12345, '\x7f'));
}

TEST(ZipRelocation, OffsetsMovedPastFourGiBGetZip64Fields) {
    TempDir dir;
    make_zip(dir / "payload.zip", {{"a.txt", "first\n"}, {"b.txt", "second\n"}});
    const auto [end, directory] = directory_of(dir / "payload.zip");
    const std::uint64_t shift = 5 * (four_gib / 4);  // 5 GiB of bootstrap, sparse
    std::string error;
    // Works on the directory's bytes in memory; the member data are only copied afterwards, by
    // write_sparse().
    const auto relocated = relocated_directory(directory, end, shift, &error);
    ASSERT_TRUE(relocated) << error;
    write_sparse(dir / "installer", dir / "payload.zip", end, shift, *relocated);

    EXPECT_EQ(run_program({"unzip", "-tqq", dir / "installer"}), 0);
    const auto [after, moved] = directory_of(dir / "installer");
    EXPECT_TRUE(after.zip64);
    EXPECT_EQ(after.directory_offset, shift + end.directory_offset);
    for (const Entry& entry : entries_of(moved, after.entries)) {
        EXPECT_EQ(entry.offset32, 0xffffffffu) << entry.name;
        // Both members are tiny, so their sizes stay in the 32-bit fields and the offset is the
        // only ZIP64 value.
        ASSERT_EQ(entry.zip64.size(), 1u) << entry.name;
        EXPECT_GE(entry.zip64[0], shift) << entry.name;
        // ZIP64 fields call for version 4.5 of the format, written as 45.
        EXPECT_EQ(entry.version_needed, 45) << entry.name;
    }
}

/// An archive as Info-ZIP writes one with a stored member of 4 GiB + 1 byte
/// (zeros, left as a hole) followed by a small one: ZIP64 sizes for the
/// first, a ZIP64 offset for the second, ZIP64 end records.
void write_big_archive(const std::string& path) {
    // 4294967297, which would come out as 1 if cut to 32 bits, so a lost upper half shows.
    const std::uint64_t big = four_gib + 1;
    std::string local;
    put(local, 0x04034b50, 4);
    put(local, 45, 2);
    put(local, 0, 2);           // flags
    put(local, 0, 2);           // stored
    put(local, 0, 4);           // time and date
    put(local, 0x12345678, 4);  // the CRC is nobody's business here
    put(local, 0xffffffff, 4);
    put(local, 0xffffffff, 4);
    put(local, 3, 2);
    // The extra field's whole length: tag and size (4 bytes) plus two 8-byte sizes.
    put(local, 20, 2);
    local += "big";
    put(local, 1, 2);
    put(local, 16, 2);
    put(local, big, 8);
    put(local, big, 8);
    // The local header takes 30 + 3 + 20 = 53 bytes, so the small member starts at 4294967350,
    // beyond what 32 bits hold.
    const std::uint64_t small_at = local.size() + big;
    std::string small;
    put(small, 0x04034b50, 4);
    put(small, 20, 2);
    put(small, 0, 2);
    put(small, 0, 2);
    put(small, 0, 4);
    put(small, 0x3610a686, 4);  // CRC-32 of "hello"
    put(small, 5, 4);
    put(small, 5, 4);
    put(small, 5, 2);
    put(small, 0, 2);
    small += "small";
    small += "hello";

    std::string directory;
    auto central = [&directory](const std::string& name, std::uint32_t crc, std::uint64_t size,
                                std::uint64_t offset) {
        // The comparison includes 0xffffffff itself: that value in a 32-bit field means "see the
        // ZIP64 field", so it can't stand for a real size or offset.
        const bool big_size = size >= 0xffffffff;
        const bool big_offset = offset >= 0xffffffff;
        std::string extra;
        if (big_size || big_offset) {
            put(extra, 1, 2);
            // The bools count as 0 or 1: "big" gets 16 bytes for its two sizes, "small" gets 8 for
            // its offset, and an entry with both would get 24.
            put(extra, 8 * (2 * big_size + big_offset), 2);
            if (big_size) {
                put(extra, size, 8);
                put(extra, size, 8);
            }
            if (big_offset) {
                put(extra, offset, 8);
            }
        }
        put(directory, 0x02014b50, 4);
        put(directory, 0x031e, 2);
        put(directory, extra.empty() ? 20 : 45, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, big_size ? 0xffffffff : size, 4);
        put(directory, big_size ? 0xffffffff : size, 4);
        put(directory, name.size(), 2);
        put(directory, extra.size(), 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        // The upper 16 bits hold the Unix mode, here a regular file with permissions 0644.
        put(directory, 0100644u << 16, 4);
        put(directory, big_offset ? 0xffffffff : offset, 4);
        directory += name + extra;
    };
    central("big", 0x12345678, big, 0);
    central("small", 0x3610a686, 5, small_at);
    const std::uint64_t directory_at = small_at + small.size();
    std::string ends;
    put(ends, 0x06064b50, 4);
    // The ZIP64 end record's size leaves out its signature and this field itself: 2 + 2 + 4 + 4 +
    // 4 * 8 = 44.
    put(ends, 44, 8);
    put(ends, 45, 2);
    put(ends, 45, 2);
    put(ends, 0, 4);
    put(ends, 0, 4);
    put(ends, 2, 8);
    put(ends, 2, 8);
    put(ends, directory.size(), 8);
    put(ends, directory_at, 8);
    put(ends, 0x07064b50, 4);
    put(ends, 0, 4);
    // The locator points at the ZIP64 end record, which starts right where the directory ends.
    put(ends, directory_at + directory.size(), 8);
    put(ends, 1, 4);
    put(ends, 0x06054b50, 4);
    put(ends, 0, 4);
    put(ends, 2, 2);
    put(ends, 2, 2);
    // The directory is only 132 bytes, so its size fits here; the offset below does not, and its
    // 0xffffffff sends readers to the ZIP64 record.
    put(ends, directory.size(), 4);
    put(ends, 0xffffffff, 4);
    put(ends, 0, 2);

    const Descriptor out = open_write(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(pwrite_all(out.get(), local, 0));
    // Starting at small_at leaves the big member's data as a hole, which reads as zeros.
    ASSERT_TRUE(pwrite_all(out.get(), small + directory + ends, small_at));
}

TEST(ZipRelocation, AMemberOfFourGiBKeepsItsSizesAndTheOffsetsAfterItMove) {
    TempDir dir;
    write_big_archive(dir / "payload.zip");
    // Has unzip accept the handmade archive first, so that a later failure points at the
    // relocation and not at the input.
    ASSERT_EQ(unzip_lists(dir / "payload.zip"), 0);
    const auto [end, directory] = directory_of(dir / "payload.zip");
    ASSERT_TRUE(end.zip64);
    const auto before = entries_of(directory, end.entries);
    ASSERT_EQ(before.size(), 2u);

    // 4096 keeps the big member's offset within 32 bits, while 4 GiB pushes it out; the small
    // member's offset needs 64 bits either way.
    for (const std::uint64_t shift : {std::uint64_t{4096}, four_gib}) {
        std::string error;
        const auto relocated = relocated_directory(directory, end, shift, &error);
        ASSERT_TRUE(relocated) << error;
        const auto after = entries_of(*relocated, end.entries);
        ASSERT_EQ(after.size(), 2u);
        // The big member's sizes stay; its offset joins them once it no
        // longer fits in 32 bits, after them as the field's order has it.
        const std::vector<std::uint64_t> sizes{four_gib + 1, four_gib + 1};
        if (shift < 0xffffffff) {
            EXPECT_EQ(after[0].zip64, sizes);
            EXPECT_EQ(after[0].offset32, shift);
        } else {
            EXPECT_EQ(after[0].zip64,
                      (std::vector<std::uint64_t>{four_gib + 1, four_gib + 1, shift}));
            EXPECT_EQ(after[0].offset32, 0xffffffffu);
        }
        // The small member's offset was in a ZIP64 field already, so it is changed in place and no
        // value is added: 4294967350 + 4096 = 4294971446 in the first round.
        EXPECT_EQ(after[1].zip64, (std::vector<std::uint64_t>{before[1].zip64[0] + shift}));

        // The second round reuses the same path; open_write() truncates it, so nothing of the
        // first installer remains.
        write_sparse(dir / "installer", dir / "payload.zip", end, shift, *relocated);
        EXPECT_EQ(unzip_lists(dir / "installer"), 0) << shift;
        const auto [moved, _] = directory_of(dir / "installer");
        EXPECT_EQ(moved.directory_offset, end.directory_offset + shift);
        // Read back as inspect reads an installer.
        const Descriptor file = open_read(dir / "installer");
        const ZipDirectory listed = read_zip_directory(file.get());
        ASSERT_EQ(listed.verdict, ZipVerdict::complete) << listed.reason;
        // The offsets now count from byte zero, so the reader finds no prefix to make up for,
        // although `shift` bytes precede the first member.
        EXPECT_EQ(listed.prefix_bytes, 0u);
        ASSERT_EQ(listed.members.size(), 2u);
        EXPECT_EQ(listed.members[0].name, "big");
        EXPECT_EQ(listed.members[0].uncompressed_size, four_gib + 1);
        EXPECT_EQ(listed.members[0].compressed_size, four_gib + 1);
        EXPECT_EQ(listed.members[0].local_header_position, shift);
        EXPECT_EQ(listed.members[1].name, "small");
        const auto codes = read_member_codes(file.get(), listed);
        ASSERT_TRUE(codes.has_value());
        EXPECT_EQ((*codes)[1].crc32, 0x3610a686u);
        EXPECT_EQ(listed.members[1].local_header_position, before[1].zip64[0] + shift);
    }
}

TEST(ZipRelocation, EndRecordsMustEndTheFile) {
    TempDir dir;
    make_zip(dir / "inner.zip", {{"install", "#!/bin/sh\n"}});
    const std::string inner = read_file(dir / "inner.zip");
    // An archive with bytes after it, and a comment that does not reach the end.
    write_file(dir / "trailing", inner + "xx");
    std::string commented = inner;
    // Without an archive comment, the end record's last two bytes are the comment's length, low
    // byte first. Setting the low one to 5 announces five bytes beyond the end of the file.
    commented[commented.size() - 2] = 5;  // comment length 5, but nothing follows
    write_file(dir / "short-comment", commented);
    for (const char* name : {"trailing", "short-comment"}) {
        const Descriptor file = open_read(dir / name);
        std::string error;
        EXPECT_FALSE(read_zip_end(file.get(), &error).has_value()) << name;
        EXPECT_EQ(error, "no ZIP end record at the end of the file") << name;
    }
}

}  // namespace
