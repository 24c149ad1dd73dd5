/*
 * Tests read_zip_directory(), which reads an archive's directory from a descriptor and gives a
 * verdict, a reason, the members and their totals. The archives come from the real zip program,
 * from make_raw_zip(), or from write_archive(), which lays out every record itself and returns
 * where each one begins. Those positions serve both as expected values and as the places where
 * later tests cut or patch the bytes. Several tests also run unzip on the result, so that the
 * hand-made layout is held against a second reader.
 */
#include "zip/zip_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/file.h"
#include "test_support.h"

namespace {

// One more than a 32-bit field can hold. The ull suffix keeps the product in 64 bits; in int it
// would overflow.
constexpr std::uint64_t four_gib = 4ull * 1024 * 1024 * 1024;

// Writes the low byte first, as ZIP fields are stored, and silently drops bits above the
// sixteenth. Callers must pick the saturated value themselves when a number does not fit.
void put16(std::string* out, std::uint64_t value) {
    out->push_back(static_cast<char>(value & 0xff));
    out->push_back(static_cast<char>((value >> 8) & 0xff));
}

// The low half goes first, so 0x04034b50 comes out as the bytes 50 4b 03 04, which begin with the
// letters PK.
void put32(std::string* out, std::uint64_t value) {
    put16(out, value & 0xffff);
    put16(out, (value >> 16) & 0xffff);
}

void put64(std::string* out, std::uint64_t value) {
    put32(out, value & 0xffffffff);
    put32(out, value >> 32);
}

/// One stored member of a hand-assembled archive: `data`, then `hole` zero
/// bytes that are never written (a sparse file), so that a member of 4 GiB
/// costs nothing.
struct TestMember {
    std::string name;
    std::string data;
    std::uint64_t hole = 0;
    // The headers declare this size, hole included, so a reader sees a member of full length.
    std::uint64_t size() const { return data.size() + hole; }
};

/// How the archive is laid out around its members.
struct TestLayout {
    /// Bytes before the archive (a stand-in for the bootstrap executable).
    std::string prefix;
    /// The offsets count from the file's first byte, as `zip -A` makes them;
    /// else from the archive's own start, as after a plain `cat`.
    bool offsets_count_prefix = true;
    /// ZIP64 end records even when no value needs them.
    bool zip64 = false;
    // At most 65535 bytes, since its length is written in a 16-bit field.
    std::string comment;
};

/// Writes an archive of stored members to `path` as Info-ZIP does for a
/// member of 4 GiB or more (the ZIP64 extra field holding both sizes in the
/// local and central headers, and the offset in the central header of every
/// member beyond 4 GiB; ZIP64 end records when the directory lies beyond
/// 4 GiB), and returns the file's bytes outside the holes: its size and
/// where each record begins.
struct Written {
    // These positions count from the file's first byte, prefix included, whichever way the
    // archive's own offsets count. They can therefore be compared with the reader's positions and
    // used to index the file.
    std::uint64_t size = 0;
    std::vector<std::uint64_t> local_positions;
    std::uint64_t directory_position = 0;
    // Begins the plain end record, after any ZIP64 records.
    std::uint64_t end_position = 0;
};

// A single cursor, position, runs through the file. Each member's local header and data are
// written as the loop meets them, while its central header is collected in a string that can only
// be written once all members are placed.
Written write_archive(const std::string& path, const std::vector<TestMember>& members,
                      const TestLayout& layout = {}) {
    const Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Not an ASSERT, which can be used only in functions returning void.
    EXPECT_TRUE(fd);
    Written written;
    std::uint64_t position = 0;
    // Writes at an explicit position, so skipping a hole needs no more than moving the cursor.
    auto emit = [&](const std::string& bytes) {
        EXPECT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(position)),
                  static_cast<ssize_t>(bytes.size()));
        position += bytes.size();
    };
    emit(layout.prefix);
    // What is subtracted from file positions to get recorded offsets. After a prefix of 3004 bytes
    // the first member's offset is 3004 when offsets count the prefix and 0 when they do not.
    const std::uint64_t base = layout.offsets_count_prefix ? 0 : layout.prefix.size();
    std::string directory;
    for (const TestMember& member : members) {
        const std::uint64_t offset = position - base;
        written.local_positions.push_back(position);
        // The limit itself counts as big, because 0xffffffff in a size field means that the real
        // value stands in the ZIP64 extra field.
        const bool big = member.size() >= 0xffffffff;
        std::string local;
        put32(&local, 0x04034b50);
        put16(&local, big ? 45 : 10);
        put16(&local, 0);  // flags
        put16(&local, 0);  // stored
        put32(&local, 0);  // time and date
        put32(&local, 0);  // CRC-32, not checked here
        put32(&local, big ? 0xffffffff : member.size());
        put32(&local, big ? 0xffffffff : member.size());
        put16(&local, member.name.size());
        // Two bytes of field id, two of length and two sizes of eight bytes each make 20.
        put16(&local, big ? 20 : 0);
        local += member.name;
        if (big) {
            put16(&local, 1);
            put16(&local, 16);
            put64(&local, member.size());
            put64(&local, member.size());
        }
        emit(local);
        emit(member.data);
        // Nothing is written for the hole. The next header or the directory lands beyond it, which
        // gives the file its full length.
        position += member.hole;

        const bool far = offset >= 0xffffffff;
        std::string extra;
        // The central extra field holds only values that are saturated in the fixed header, sizes
        // before offset. A big member near the start gets 16 bytes, a small one beyond 4 GiB gets
        // 8, and one that is both gets 24.
        if (big || far) {
            std::string values;
            if (big) {
                put64(&values, member.size());
                put64(&values, member.size());
            }
            if (far) {
                put64(&values, offset);
            }
            put16(&extra, 1);
            put16(&extra, values.size());
            extra += values;
        }
        put32(&directory, 0x02014b50);
        // The upper byte, 3, marks the member as made on Unix; the lower byte, 30, stands for
        // version 3.0.
        put16(&directory, 0x031e);
        put16(&directory, big || far ? 45 : 10);
        put16(&directory, 0);
        put16(&directory, 0);
        put32(&directory, 0);
        put32(&directory, 0);
        put32(&directory, big ? 0xffffffff : member.size());
        put32(&directory, big ? 0xffffffff : member.size());
        put16(&directory, member.name.size());
        put16(&directory, extra.size());
        put16(&directory, 0);  // comment
        put16(&directory, 0);  // disk
        put16(&directory, 0);
        put32(&directory, 0);
        // Must saturate under the same condition that put the offset into the extra field, or a
        // reader would look for a value that is not there.
        put32(&directory, far ? 0xffffffff : offset);
        directory += member.name;
        directory += extra;
    }
    written.directory_position = position;
    const std::uint64_t directory_offset = position - base;
    emit(directory);
    // When ZIP64 is merely asked for, the end record still carries the real values; only an offset
    // that is too large is saturated there.
    const bool zip64 = layout.zip64 || directory_offset >= 0xffffffff;
    if (zip64) {
        // Taken before the record is written, since the locator that follows must point back to
        // the record's first byte.
        const std::uint64_t record_offset = position - base;
        std::string record;
        put32(&record, 0x06064b50);
        // The record's length without its signature and this field: 2 + 2 + 4 + 4 and four values
        // of 8 bytes make 44, so the whole record takes 56.
        put64(&record, 44);
        put16(&record, 0x031e);
        put16(&record, 45);
        put32(&record, 0);
        put32(&record, 0);
        put64(&record, members.size());
        put64(&record, members.size());
        put64(&record, directory.size());
        put64(&record, directory_offset);
        // The locator, 20 bytes long, has to stand directly before the end record, where readers
        // look for it.
        put32(&record, 0x07064b50);
        put32(&record, 0);
        put64(&record, record_offset);
        put32(&record, 1);
        emit(record);
    }
    written.end_position = position;
    std::string end;
    put32(&end, 0x06054b50);
    put16(&end, 0);
    put16(&end, 0);
    // Written in 16 bits even with ZIP64 records, so an archive made here must have fewer than
    // 65535 members.
    put16(&end, members.size());
    put16(&end, members.size());
    put32(&end, directory.size());
    put32(&end, directory_offset >= 0xffffffff ? 0xffffffff : directory_offset);
    put16(&end, layout.comment.size());
    end += layout.comment;
    emit(end);
    written.size = position;
    return written;
}

ZipDirectory read_file_directory(const std::string& path) {
    // A failed open is reported here, but the call below is still made with whatever the
    // descriptor holds.
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    return read_zip_directory(fd.get());
}

std::vector<std::string> names_of(const ZipDirectory& directory) {
    std::vector<std::string> names;
    for (const ZipMemberEntry& member : directory.members) {
        names.push_back(member.name);
    }
    return names;
}

/// The exit code of unzip listing the names in `archive`, its output discarded.
int unzip_lists(const std::string& archive) {
    // The path travels as $1 and is never parsed by the shell; the second "sh" fills $0. With exec
    // the exit code is unzip's own.
    return run_program({"sh", "-c", "exec unzip -Z1 \"$1\" >/dev/null 2>&1", "sh", archive});
}

/// The first `length` bytes of `from`, written to `to`.
void write_cut(const std::string& from, const std::string& to, std::uint64_t length) {
    // Reads the whole file into memory, so the 4 GiB archive is shortened with truncate() instead.
    // A length beyond the end copies the file unchanged.
    write_file(to, read_file(from).substr(0, length));
}

/// A stand-in for the bootstrap: bytes that no ZIP record begins with.
std::string fake_bootstrap() {
    // 4 + 3000 = 3004 bytes, which is where the first member begins in archives built behind it.
    return std::string("\177ELF") + std::string(3000, 'b');
}

/// An installer-like file built with the real zip: the bootstrap stand-in,
/// then a payload of a stored bundle archive, a stored agent archive and the
/// URL file, its offsets adjusted with `zip -A` as tools/make-installer does.
std::string make_installer_like(const TempDir& dir) {
    EXPECT_NO_FATAL_FAILURE(make_zip(dir / "bundle.zip", {{"data", std::string(5000, 'a')}}));
    EXPECT_NO_FATAL_FAILURE(make_zip(dir / "agent.zip", {{"install", "#!/bin/sh\nexit 0\n"}}));
    // Running zip inside its own directory gives the members bare names without a path.
    TempDir stage;
    write_file(stage / "bundle.zip", read_file(dir / "bundle.zip"));
    write_file(stage / "InstallAgent.zip", read_file(dir / "agent.zip"));
    write_file(stage / "installAgentURL.txt", "https://downloads.example/agent.zip");
    // With -0 the members are stored, so both inner archives appear byte for byte in the result.
    // The cutting tests rely on this to find them with a plain search.
    EXPECT_EQ(run_program({"zip", "-q", "-X", "-0", dir / "payload.zip", "bundle.zip",
                           "InstallAgent.zip", "installAgentURL.txt"},
                          stage.path()),
              0);
    write_file(dir / "setup.bin", fake_bootstrap() + read_file(dir / "payload.zip"), 0755);
    // Must follow the joining of prefix and payload, since -A corrects the offsets of a file that
    // already has bytes in front.
    EXPECT_EQ(run_program({"zip", "-q", "-A", dir / "setup.bin"}), 0);
    return dir / "setup.bin";
}

TEST(ZipDirectory, ReadsAnInstallerLikeFileWhole) {
    TempDir dir;
    const std::string installer = make_installer_like(dir);
    const ZipDirectory directory = read_file_directory(installer);
    ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    EXPECT_EQ(directory.reason, "");
    EXPECT_EQ(names_of(directory),
              (std::vector<std::string>{"bundle.zip", "InstallAgent.zip", "installAgentURL.txt"}));
    EXPECT_EQ(directory.totals.files, 3u);
    const std::uint64_t expected_bytes = read_file(dir / "bundle.zip").size() +
                                         read_file(dir / "agent.zip").size() +
                                         std::string("https://downloads.example/agent.zip").size();
    EXPECT_EQ(directory.totals.bytes, expected_bytes);
    // No prefix is reported although the bootstrap is there, because the adjusted offsets already
    // count it. The first local header below still lies after the bootstrap.
    EXPECT_EQ(directory.prefix_bytes, 0u);
    EXPECT_EQ(directory.members[0].local_header_position, fake_bootstrap().size());
    EXPECT_FALSE(directory.zip64);
}

TEST(ZipDirectory, AFileCutAnywhereHasNoEndRecord) {
    TempDir dir;
    const std::string installer = make_installer_like(dir);
    const std::string bytes = read_file(installer);
    const std::string bundle = read_file(dir / "bundle.zip");
    const std::string agent = read_file(dir / "agent.zip");
    const std::size_t bundle_at = bytes.find(bundle);
    const std::size_t agent_at = bytes.find(agent);
    const std::uint64_t directory_at = read_file_directory(installer).directory_position;
    // An end record without a comment is 22 bytes long. The signature check below confirms that
    // the file ends with one.
    const std::size_t end_at = bytes.size() - 22;
    ASSERT_NE(bundle_at, std::string::npos);
    ASSERT_NE(agent_at, std::string::npos);
    ASSERT_GT(directory_at, agent_at);
    ASSERT_EQ(bytes.substr(end_at, 4), "PK\5\6");

    // The inner archives carry end records of their own, so several cuts leave part of one near
    // the end: size - 10 keeps 12 of its 22 bytes, and size - 18 keeps just the 4-byte signature.
    // None of them may pass for the file's end.
    const std::vector<std::pair<const char*, std::uint64_t>> cuts = {
        {"a bare bootstrap", fake_bootstrap().size()},
        {"inside the bootstrap", 100},
        {"inside the bundle", bundle_at + bundle.size() / 2},
        {"inside the bundle's end record", bundle_at + bundle.size() - 10},
        {"inside the carried agent", agent_at + agent.size() / 2},
        {"just after the carried agent's end record's signature", agent_at + agent.size() - 18},
        {"inside the directory", directory_at + 10},
        {"at the directory's start", directory_at},
        {"at the end record's start", end_at},
        {"inside the end record", end_at + 12},
        {"one byte short", bytes.size() - 1},
        {"empty", 0},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.first);
        write_cut(installer, dir / "cut.bin", cut.second);
        const ZipDirectory directory = read_file_directory(dir / "cut.bin");
        EXPECT_EQ(directory.verdict, ZipVerdict::no_end_record);
        EXPECT_EQ(directory.reason, "no end record ends the file");
        EXPECT_TRUE(directory.members.empty());
    }
}

TEST(ZipDirectory, AFileCutJustAfterAStoredArchiveShowsThatArchiveAfterAPrefix) {
    // The stored agent's own end record then ends the file; its offsets count
    // from its own start, so all before it reads as a prefix. Telling this from
    // the payload is for the caller, who knows where its payload begins.
    TempDir dir;
    const std::string installer = make_installer_like(dir);
    const std::string bytes = read_file(installer);
    const std::string agent = read_file(dir / "agent.zip");
    const std::size_t agent_at = bytes.find(agent);
    // Keeps the agent's end record whole, unlike the cuts in the test above.
    write_cut(installer, dir / "cut.bin", agent_at + agent.size());
    const ZipDirectory directory = read_file_directory(dir / "cut.bin");
    ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    EXPECT_EQ(names_of(directory), std::vector<std::string>{"install"});
    EXPECT_EQ(directory.prefix_bytes, agent_at);
    // The member's own offset is 0, so its position equals the length of the prefix.
    EXPECT_EQ(directory.members[0].local_header_position, agent_at);
}

TEST(ZipDirectory, AnArchiveCommentReachesTheEnd) {
    TempDir dir;
    // The comment itself holds an end record whose comment does not reach the
    // end, and a signature that is no record.
    std::string inner_end = "PK\5\6";
    inner_end += std::string(16, '\0');
    // Completes a 22-byte record that claims a 3-byte comment. In the full comment 9 bytes follow
    // it, so it ends 6 bytes too early to be accepted.
    put16(&inner_end, 3);
    const std::string comment = "made for you " + inner_end + " PK\5\6 end";
    TestLayout layout;
    layout.comment = comment;
    const Written written = write_archive(dir / "a.zip", {{"bundle.zip", "bundle"}}, layout);
    ZipDirectory directory = read_file_directory(dir / "a.zip");
    ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    EXPECT_EQ(names_of(directory), std::vector<std::string>{"bundle.zip"});
    EXPECT_EQ(directory.directory_position, written.directory_position);

    // A comment cut short (or grown) no longer reaches the end exactly.
    for (std::uint64_t length : {written.size - 1, written.size - comment.size()}) {
        // The second length takes the whole comment away but leaves the end record intact, still
        // declaring a comment that is gone.
        write_cut(dir / "a.zip", dir / "cut.zip", length);
        EXPECT_EQ(read_file_directory(dir / "cut.zip").verdict, ZipVerdict::no_end_record)
            << length;
    }
    write_file(dir / "longer.zip", read_file(dir / "a.zip") + "x");
    EXPECT_EQ(read_file_directory(dir / "longer.zip").verdict, ZipVerdict::no_end_record);

    // The longest comment there is, with the real zip's archive.
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "z.zip", {{"bundle.zip", "b"}}));
    std::string longest = read_file(dir / "z.zip");
    // Without a comment, the file's last two bytes are the comment length. Set to 0xffff, they
    // place the end record 22 + 65535 = 65557 bytes before the end, the farthest back it can lie.
    longest[longest.size() - 2] = '\xff';
    longest[longest.size() - 1] = '\xff';
    longest += std::string(0xffff, 'c');
    write_file(dir / "longest.zip", longest);
    directory = read_file_directory(dir / "longest.zip");
    EXPECT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    EXPECT_EQ(names_of(directory), std::vector<std::string>{"bundle.zip"});
}

TEST(ZipDirectory, APrefixIsFoundAsUnzipFindsIt) {
    struct Case {
        const char* what;
        bool offsets_count_prefix;
        bool zip64;
        // Zero when the offsets already count the prefix. Otherwise each recorded offset falls
        // short of the real position by the prefix's length, here 3004.
        std::uint64_t expected_prefix;
    };
    const std::string prefix = fake_bootstrap();
    const std::vector<Case> cases = {
        {"offsets adjusted", true, false, 0},
        {"offsets from the archive's start", false, false, prefix.size()},
        {"ZIP64, adjusted", true, true, 0},
        {"ZIP64, from the archive's start", false, true, prefix.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TestLayout layout;
        layout.prefix = prefix;
        layout.offsets_count_prefix = c.offsets_count_prefix;
        layout.zip64 = c.zip64;
        const Written written = write_archive(
            dir / "a.bin", {{"bundle.zip", "the bundle"}, {"installAgentURL.txt", "u"}}, layout);
        const ZipDirectory directory = read_file_directory(dir / "a.bin");
        ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
        EXPECT_EQ(directory.prefix_bytes, c.expected_prefix);
        EXPECT_EQ(directory.zip64, c.zip64);
        // Positions are the same kind of number in all four cases: they count from the start of
        // the file even where the recorded offsets do not.
        EXPECT_EQ(directory.directory_position, written.directory_position);
        ASSERT_EQ(directory.members.size(), 2u);
        EXPECT_EQ(directory.members[0].local_header_position, written.local_positions[0]);
        EXPECT_EQ(directory.members[1].local_header_position, written.local_positions[1]);
        // Ten bytes of "the bundle" and one of "u".
        EXPECT_EQ(directory.totals.bytes, 11u);
        // unzip reads the same archive, warning of a prefix its offsets do
        // not count.
        EXPECT_EQ(unzip_lists(dir / "a.bin"), c.expected_prefix == 0 ? 0 : 1);
    }
}

TEST(ZipDirectory, AMemberOf4GiBHasItsSizesAndTheOffsetsAfterItInZip64Fields) {
    // As tools/make-installer lays it out: the bundle first, after the
    // bootstrap, then the agent and the URL file beyond 4 GiB. The bundle's
    // data are a hole, so the file costs no disk.
    TempDir dir;
    TestLayout layout;
    layout.prefix = fake_bootstrap();
    // Two bytes of data and a hole of 4 GiB + 1 make the 4 GiB + 3 expected below.
    TestMember bundle{"bundle.zip", "PK", four_gib + 1};
    const Written written = write_archive(
        dir / "big.bin",
        {bundle, {"InstallAgent.zip", "agent"}, {"installAgentURL.txt", "https://x/a.zip"}},
        layout);
    // Makes sure that the directory really lies where its offset needs ZIP64; otherwise the checks
    // below would prove nothing about it.
    ASSERT_GT(written.directory_position, four_gib);
    const ZipDirectory directory = read_file_directory(dir / "big.bin");
    ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    EXPECT_TRUE(directory.zip64);
    EXPECT_EQ(directory.prefix_bytes, 0u);
    EXPECT_EQ(names_of(directory),
              (std::vector<std::string>{"bundle.zip", "InstallAgent.zip", "installAgentURL.txt"}));
    EXPECT_EQ(directory.members[0].uncompressed_size, four_gib + 3);
    EXPECT_EQ(directory.members[0].compressed_size, four_gib + 3);
    // These two members are small, so their ZIP64 field holds the offset alone, without sizes
    // before it.
    EXPECT_EQ(directory.members[1].local_header_position, written.local_positions[1]);
    EXPECT_EQ(directory.members[2].local_header_position, written.local_positions[2]);
    EXPECT_EQ(directory.totals.files, 3u);
    // The bundle's size, then 5 bytes of agent and 15 of URL.
    EXPECT_EQ(directory.totals.bytes, four_gib + 3 + 5 + 15);
    EXPECT_EQ(directory.directory_position, written.directory_position);
    // unzip reads the directory as this test wrote it (its data are not read).
    EXPECT_EQ(unzip_lists(dir / "big.bin"), 0);

    // Cut inside the ZIP64 records: no end record ends the file.
    for (std::uint64_t back : {1, 22, 30, 42, 22 + 20 + 56}) {
        // Cutting 1 byte damages the end record and 22 remove it. 30 also take 8 bytes of the
        // 20-byte locator, 42 the whole locator, and 98 the 56-byte ZIP64 record too.
        SCOPED_TRACE(back);
        ASSERT_EQ(truncate((dir / "big.bin").c_str(), static_cast<off_t>(written.size - back)), 0);
        EXPECT_EQ(read_file_directory(dir / "big.bin").verdict, ZipVerdict::no_end_record);
        ASSERT_EQ(truncate((dir / "big.bin").c_str(), 0), 0);
        // The cut destroyed the end of the file, so it is built anew for the next round. The
        // layout is the same, so written.size still holds, and the hole keeps this cheap.
        write_archive(
            dir / "big.bin",
            {bundle, {"InstallAgent.zip", "agent"}, {"installAgentURL.txt", "https://x/a.zip"}},
            layout);
    }
}

TEST(ZipDirectory, NamesWithSlashesAreKeptAsStored) {
    TempDir dir;
    // The name with a NUL needs its length given, since a string built from the bare literal would
    // stop after three characters.
    write_archive(dir / "a.zip", {{"InstallAgent_d/f.zip", "x"},
                                  {"dir/", ""},
                                  {"/abs", "y"},
                                  {std::string("nul\0byte", 8), "z"}});
    const ZipDirectory directory = read_file_directory(dir / "a.zip");
    ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    EXPECT_EQ(names_of(directory), (std::vector<std::string>{"InstallAgent_d/f.zip", "dir/", "/abs",
                                                             std::string("nul\0byte", 8)}));
    // The entry "dir/" counts as a file in the totals, though it adds no bytes.
    EXPECT_EQ(directory.totals.files, 4u);
    EXPECT_EQ(directory.totals.bytes, 3u);
}

// The file is a lone end record of 22 bytes with no entries. That is a whole archive, unlike a
// file of no bytes, which has no end record.
TEST(ZipDirectory, AnEmptyArchiveIsWholeAndHoldsNothing) {
    TempDir dir;
    write_archive(dir / "empty.zip", {});
    const ZipDirectory directory = read_file_directory(dir / "empty.zip");
    EXPECT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    EXPECT_TRUE(directory.members.empty());
    EXPECT_EQ(directory.totals.files, 0u);
}

/// Changes the little-endian value of `width` bytes at `at` in `bytes`.
void patch(std::string* bytes, std::uint64_t at, int width, std::uint64_t value) {
    // Bytes are replaced in place, low byte first, and the length never changes. The caller must
    // keep at + width within the string.
    for (int i = 0; i < width; ++i) {
        (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

TEST(ZipDirectory, DamagedRecordsAreToldApart) {
    TempDir dir;
    TestLayout layout;
    layout.prefix = fake_bootstrap();
    const Written written = write_archive(
        dir / "good.bin", {{"bundle.zip", std::string(100, 'b')}, {"installAgentURL.txt", "u"}},
        layout);
    const std::string good = read_file(dir / "good.bin");
    const std::uint64_t end = written.end_position;
    const std::uint64_t central = written.directory_position;
    // Skips the first central header: 46 fixed bytes and the 10 of "bundle.zip", with no extra
    // field or comment.
    const std::uint64_t second_central = central + 46 + 10;
    // Each case overwrites one run of bytes. The position is counted from the start of the file,
    // and so are the archive's offsets here, so a position such as central can also serve as an
    // offset value.
    struct Case {
        const char* what;
        std::uint64_t at;
        int width;
        std::uint64_t value;
        ZipVerdict verdict;
        const char* reason;
    };
    // Values that need bytes beyond the file give the verdict cut in most cases, and records that
    // contradict each other give malformed. The first member's data begin at 3044 and the
    // directory at 3194, so a size of 200 ends at 3244, inside the directory but still inside the
    // file. The value 0x00030003 sets two neighbouring 16-bit counts to 3 at once, while patching
    // only the second makes them disagree.
    const std::vector<Case> cases = {
        {"directory offset too far", end + 16, 4, central + 1, ZipVerdict::cut,
         "bytes are missing before the directory"},
        {"directory larger than the file", end + 12, 4, 0xfffffff0, ZipVerdict::malformed,
         "the directory would begin before the file"},
        {"directory size too small", end + 12, 4, written.end_position - central - 1,
         ZipVerdict::malformed, "entry 1 has no central header"},
        {"one entry more", end + 8, 4, 0x00030003, ZipVerdict::malformed,
         "the directory is too small for its entries"},
        {"one entry fewer", end + 10, 2, 1, ZipVerdict::malformed,
         "the end record's entry counts disagree"},
        {"one entry fewer on both counts", end + 8, 4, 0x00010001, ZipVerdict::malformed,
         "the directory holds more than its entries"},
        {"a second disk", end + 4, 2, 1, ZipVerdict::malformed, "the archive spans several disks"},
        {"saturated offset without ZIP64", end + 16, 4, 0xffffffff, ZipVerdict::malformed,
         "the end record's values need ZIP64 records, which are missing"},
        {"no central signature", central, 1, 'X', ZipVerdict::malformed,
         "entry 1 has no central header"},
        {"name longer than the directory", second_central + 28, 2, 500, ZipVerdict::malformed,
         "entry 2 runs past the directory's end"},
        {"member beyond the file", second_central + 42, 4, 0x7fffffff, ZipVerdict::cut,
         "entry 2's local header lies past the end of the file"},
        {"member inside the directory", second_central + 42, 4, central - 10, ZipVerdict::malformed,
         "entry 2's local header lies in the directory"},
        {"member's data beyond the file", central + 20, 4, 0x7fffffff, ZipVerdict::cut,
         "entry 1's data run past the end of the file"},
        {"member's data into the directory", central + 20, 4, 200, ZipVerdict::malformed,
         "entry 1's data run into the directory"},
        {"no local signature", written.local_positions[1], 1, 'X', ZipVerdict::malformed,
         "entry 2 has no local header"},
        {"saturated size without ZIP64 field", central + 24, 4, 0xffffffff, ZipVerdict::malformed,
         "entry 1 lacks its ZIP64 values"},
        {"member on another disk", central + 34, 2, 1, ZipVerdict::malformed,
         "entry 1 lies on another disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the undamaged bytes each time, so that a reason comes from one change alone.
        std::string bytes = good;
        patch(&bytes, c.at, c.width, c.value);
        write_file(dir / "bad.bin", bytes);
        const ZipDirectory directory = read_file_directory(dir / "bad.bin");
        EXPECT_EQ(directory.verdict, c.verdict);
        EXPECT_EQ(directory.reason, c.reason);
        // A refusal leaves no partial result, even where the first entry was sound and the second
        // was not.
        EXPECT_TRUE(directory.members.empty());
        EXPECT_EQ(directory.totals.files, 0u);
    }
}

TEST(ZipDirectory, EachMemberKeepsItsMakerAndAttributes) {
    // unpack_zip() takes a member's Unix mode from there, when it was made on
    // Unix; the real zip stores the file's own.
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(
        make_zip(dir / "a.zip", {{"install", "#!/bin/sh\n", 0754}, {"lib/data", "d", 0600}}));
    const ZipDirectory directory = read_file_directory(dir / "a.zip");
    ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    ASSERT_EQ(directory.members.size(), 2u);
    EXPECT_EQ(directory.members[0].made_by, 3u);
    // The upper 16 bits hold the Unix mode with its file type: 0100000 for a regular file and 0754
    // for its permissions.
    EXPECT_EQ(directory.members[0].external_attributes >> 16, 0100754u);
    EXPECT_EQ(directory.members[1].made_by, 3u);
    EXPECT_EQ(directory.members[1].external_attributes >> 16, 0100600u);
    // And a member made elsewhere, whose attributes are MS-DOS's.
    RawMember dos = raw_file("README.TXT", "text");
    // Maker 0 stands for MS-DOS, where the upper bits carry no Unix mode, so a caller must look at
    // the maker before using them.
    dos.made_by = 0;
    dos.mode = 0;
    write_file(dir / "dos.zip", make_raw_zip({dos}).bytes);
    const ZipDirectory from_dos = read_file_directory(dir / "dos.zip");
    ASSERT_EQ(from_dos.verdict, ZipVerdict::complete) << from_dos.reason;
    EXPECT_EQ(from_dos.members[0].made_by, 0u);
    EXPECT_EQ(from_dos.members[0].external_attributes, 0u);
}

TEST(ZipDirectory, WhatIsNoRegularFileIsUnreadable) {
    // A directory opens without error, so the refusal has to come from read_zip_directory()
    // itself. It differs from the verdict on a readable file that is no archive.
    const Descriptor fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(read_zip_directory(fd.get()).verdict, ZipVerdict::unreadable);
    EXPECT_EQ(read_zip_directory(-1).verdict, ZipVerdict::unreadable);
}

}  // namespace
