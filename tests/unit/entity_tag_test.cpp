#include "download/entity_tag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char too_long_message[] = "Internal Error: HTTP header data longer than expected\n";

/// A capture buffer as the downloader keeps it, starting with `text`.
struct TagBuffer {
    char bytes[entity_tag_buffer_size] = {};
    explicit TagBuffer(const std::string& text = "") {
        std::memcpy(bytes, text.data(), text.size());
    }
    std::string text() const { return std::string(bytes); }
};

/// Hands `line` to the callback as libcurl does (size 1, count n), from a heap
/// block of exactly n bytes with no terminator, so that an over-read is a
/// sanitizer error rather than a lucky look at a string's trailing zero.
std::size_t feed(const std::string& line, TagBuffer& buffer) {
    std::unique_ptr<char[]> block(new char[line.size()]);
    std::memcpy(block.get(), line.data(), line.size());
    return capture_entity_tag(block.get(), 1, line.size(), buffer.bytes);
}

/// An "ETag: " header line of exactly `total` bytes, CRLF included.
std::string etag_line_of(std::size_t total) {
    return "ETag: \"" + std::string(total - 10, 'x') + "\"\r\n";
}

struct CaptureCase {
    const char* label;
    std::string line;
    std::string expected;  // buffer text afterwards; it starts as "before"
};

TEST(CaptureEntityTag, CopiesMatchingLinesWithoutTheirLastByte) {
    const std::string line63 = etag_line_of(63);
    const std::vector<CaptureCase> cases = {
        {"quoted tag", "ETag: \"5d-1a7\"\r\n", "ETag: \"5d-1a7\"\r"},
        {"lower case keeps its case", "etag: \"A\"\r\n", "etag: \"A\"\r"},
        {"mixed case", "eTaG: W/\"x\"\r\n", "eTaG: W/\"x\"\r"},
        {"empty value", "ETag: \r\n", "ETag: \r"},
        {"bare prefix", "ETag: ", "ETag:"},
        {"line feed only", "ETag: \"y\"\n", "ETag: \"y\""},
        {"63 bytes", line63, line63.substr(0, 62)},
        {"no space after the colon", "ETag:\"x\"\r\n", "before"},
        {"space before the colon", "ETag : x\r\n", "before"},
        {"other header", "Content-Length: 93\r\n", "before"},
        {"header that contains the name", "X-ETag: \"x\"\r\n", "before"},
        {"blank line", "\r\n", "before"},
        {"name without colon", "ETag\n", "before"},
        {"five bytes of prefix", "ETag:", "before"},
        {"nothing", "", "before"},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.label);
        TagBuffer buffer("before");
        // stderr stays uncaptured here so that a sanitizer's over-read report
        // is seen; only long lines can bring a message (tested below).
        EXPECT_EQ(feed(c.line, buffer), c.line.size());
        EXPECT_EQ(buffer.text(), c.expected);
    }
}

TEST(CaptureEntityTag, QuotedTagIsFifteenBytesEndingInCarriageReturn) {
    TagBuffer buffer;
    const std::string line = "ETag: \"5d-1a7\"\r\n";
    ASSERT_EQ(line.size(), 16u);
    EXPECT_EQ(feed(line, buffer), 16u);
    EXPECT_EQ(std::strlen(buffer.bytes), 15u);
    EXPECT_EQ(buffer.bytes[14], '\r');
}

TEST(CaptureEntityTag, ItemSizeAndCountAreMultiplied) {
    TagBuffer by_items;
    std::string line = "ETag: \"ab\"\r\n";  // 12 bytes
    EXPECT_EQ(capture_entity_tag(&line[0], 4, 3, by_items.bytes), 12u);
    EXPECT_EQ(by_items.text(), "ETag: \"ab\"\r");
    TagBuffer whole;
    EXPECT_EQ(capture_entity_tag(&line[0], 12, 1, whole.bytes), 12u);
    EXPECT_EQ(whole.text(), "ETag: \"ab\"\r");
}

TEST(CaptureEntityTag, LinesOfSixtyFourBytesOrMoreAreRefused) {
    for (const std::size_t length : {64u, 65u, 300u}) {
        SCOPED_TRACE(length);
        TagBuffer buffer;
        ASSERT_EQ(feed("ETag: \"kept\"\r\n", buffer), 14u);
        const std::string line = etag_line_of(length);
        ASSERT_EQ(line.size(), length);
        testing::internal::CaptureStderr();
        const std::size_t returned = feed(line, buffer);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), too_long_message);
        EXPECT_EQ(returned, length);
        EXPECT_EQ(buffer.text(), "ETag: \"kept\"\r");
    }
}

TEST(CaptureEntityTag, LongOtherHeadersPassSilently) {
    TagBuffer buffer("before");
    const std::string line = "Set-Cookie: " + std::string(200, 'c') + "\r\n";
    testing::internal::CaptureStderr();
    const std::size_t returned = feed(line, buffer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(returned, line.size());
    EXPECT_EQ(buffer.text(), "before");
}

TEST(CaptureEntityTag, LaterMatchReplacesEarlierOne) {
    TagBuffer buffer;
    feed(etag_line_of(63), buffer);
    feed("Content-Type: application/zip\r\n", buffer);
    feed("etag: \"s\"\r\n", buffer);
    EXPECT_EQ(buffer.text(), "etag: \"s\"\r");
    feed("ETag: \"longer-again\"\r\n", buffer);
    EXPECT_EQ(buffer.text(), "ETag: \"longer-again\"\r");
}

/// A cache root as the program builds it: with its trailing "/".
struct RecordFixture {
    TempDir dir;
    std::string root = dir.path() + "/";
    std::string record = dir / ".validatestring";
};

struct MatchCase {
    const char* label;
    bool record_present;
    std::string record;
    std::string tag;
    bool expected;
};

TEST(EntityTagMatches, ComparesWithTheRecordUpToItsLineFeed) {
    const std::string tag = "ETag: \"5d-1a7\"\r";
    const std::vector<MatchCase> cases = {
        {"empty tag, no record", false, "", "", false},
        {"empty tag, empty record", true, "", "", false},
        {"empty tag, record of a line feed", true, "\n", "", false},
        {"missing record", false, "", tag, false},
        {"zero-byte record", true, "", tag, false},
        {"equal", true, tag, tag, true},
        {"record with line feed", true, tag + "\n", tag, true},
        {"record with more after the line feed", true, tag + "\nmore", tag, true},
        {"record longer", true, tag + "xyz", tag, false},
        {"record shorter", true, tag.substr(0, 10), tag, false},
        {"record starting with a line feed", true, "\n" + tag, tag, false},
        {"case of the name matters", true, "etag: \"5d-1a7\"\r", tag, false},
        {"case of the value matters", true, "ETag: \"5D-1A7\"\r", tag, false},
        {"carriage return matters", true, "ETag: \"5d-1a7\"", tag, false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.label);
        RecordFixture fixture;
        if (c.record_present) {
            write_file(fixture.record, c.record);
        }
        EXPECT_EQ(entity_tag_matches(fixture.root, c.tag), c.expected);
    }
}

TEST(EntityTagMatches, DirectoryInPlaceOfTheRecordNeverMatches) {
    RecordFixture fixture;
    ASSERT_EQ(mkdir(fixture.record.c_str(), 0755), 0);
    EXPECT_FALSE(entity_tag_matches(fixture.root, "ETag: \"a\"\r"));
}

TEST(StoreEntityTag, WritesExactlyTheTagBytes) {
    struct StoreCase {
        const char* label;
        bool record_present;
        std::string old_record;
    };
    const std::vector<StoreCase> cases = {
        {"new record", false, ""},
        {"shorter old record", true, "x"},
        {"longer old record", true, "ETag: \"a-much-longer-old-tag-value\"\r\nmore"},
    };
    const std::string tag = "ETag: \"5d-1a7\"\r";
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.label);
        RecordFixture fixture;
        if (c.record_present) {
            write_file(fixture.record, c.old_record);
        }
        store_entity_tag(fixture.root, tag);
        EXPECT_EQ(read_file(fixture.record), tag);
        EXPECT_TRUE(entity_tag_matches(fixture.root, tag));
    }
}

TEST(StoreEntityTag, EmptyTagLeavesTheRecord) {
    RecordFixture fixture;
    write_file(fixture.record, "ETag: \"old\"\r");
    store_entity_tag(fixture.root, "");
    EXPECT_EQ(read_file(fixture.record), "ETag: \"old\"\r");
}

TEST(StoreEntityTag, EmptyRootWritesNothing) {
    // With an empty root the record would land at the file-system root.
    const std::string stray = "/.validatestring";
    if (exists(stray)) {
        GTEST_SKIP() << stray << " already exists here";
    }
    store_entity_tag("", "ETag: \"a\"\r");
    EXPECT_FALSE(exists(stray));
    if (exists(stray)) {
        unlink(stray.c_str());
    }
}

TEST(StoreEntityTag, MissingDirectoryIsLeftMissing) {
    TempDir dir;
    const std::string root = dir / "missing/";
    store_entity_tag(root, "ETag: \"a\"\r");
    EXPECT_FALSE(exists(dir / "missing"));
}

}  // namespace
