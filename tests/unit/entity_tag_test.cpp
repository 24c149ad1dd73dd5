#include "download/entity_tag.h"

#include <gtest/gtest.h>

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
        CapturedStderr errors;
        const std::size_t returned = feed(line, buffer);
        EXPECT_EQ(errors.text(), too_long_message);
        EXPECT_EQ(returned, length);
        EXPECT_EQ(buffer.text(), "ETag: \"kept\"\r");
    }
}

TEST(CaptureEntityTag, LongOtherHeadersPassSilently) {
    TagBuffer buffer("before");
    const std::string line = "Set-Cookie: " + std::string(200, 'c') + "\r\n";
    CapturedStderr errors;
    const std::size_t returned = feed(line, buffer);
    EXPECT_EQ(errors.text(), "");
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

}  // namespace
