// Taking a cut download up again: which failures are the line's, which tag
// If-Range may carry, and which answers continue the file.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "download/resume.h"
#include "download/resume_pause.h"

TEST(Resume, OnlyTheLinesFailuresAreRetried) {
    // CURLE_PARTIAL_FILE is the plain case of a cut download: the transfer ended before the
    // announced length had arrived.
    for (const CURLcode code :
         {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_OPERATION_TIMEDOUT,
          CURLE_GOT_NOTHING, CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST,
          CURLE_COULDNT_RESOLVE_PROXY, CURLE_HTTP2, CURLE_HTTP2_STREAM}) {
        EXPECT_TRUE(line_failed(code)) << curl_easy_strerror(code);
    }
    // An interrupt, a refused certificate or TLS failure, an answer judged
    // wrong, a full place, the size bound: a new request meets them again,
    // or the user asked for the end.
    for (const CURLcode code :
         {CURLE_OK, CURLE_ABORTED_BY_CALLBACK, CURLE_PEER_FAILED_VERIFICATION,
          CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CACERT_BADFILE, CURLE_HTTP_RETURNED_ERROR,
          CURLE_RANGE_ERROR, CURLE_WRITE_ERROR, CURLE_FILESIZE_EXCEEDED, CURLE_TOO_MANY_REDIRECTS,
          CURLE_UNSUPPORTED_PROTOCOL, CURLE_WEIRD_SERVER_REPLY, CURLE_OUT_OF_MEMORY}) {
        EXPECT_FALSE(line_failed(code)) << curl_easy_strerror(code);
    }
}

// The input is a whole header line, with or without its closing CR, and the result keeps the
// quotes because If-Range sends the tag in that form. Blanks around the tag are dropped: a line
// with two spaces before "v1" and a space, tab and CR after it still gives "v1" in quotes. An
// empty result means there is no usable tag.
TEST(Resume, IfRangeCarriesOnlyAStrongTag) {
    struct Case {
        const char* line;
        const char* validator;
    };
    // A weak tag (W/) is refused because HTTP allows only a strong one in If-Range. Inside the
    // quotes, a further quote, a space, a CR or DEL spoils the tag, while bytes from 0x80 up are
    // accepted. An empty tag, just two quotes, is valid and differs from no tag. The DEL literal
    // is split so that the following 1 isn't read as part of the hex escape.
    const Case cases[] = {
        {"ETag: \"v1\"\r", "\"v1\""},
        {"ETag: \"v1\"", "\"v1\""},
        {"etag: \"5f3a-1c\"\r", "\"5f3a-1c\""},
        {"ETag:  \"v1\" \t\r", "\"v1\""},
        {"ETag: \"\"\r", "\"\""},
        {"ETag: \"caf\xc3\xa9\"\r", "\"caf\xc3\xa9\""},
        {"", ""},
        {"ETag: \r", ""},
        {"ETag: W/\"v1\"\r", ""},
        {"ETag: v1\r", ""},
        {"ETag: \"v1\r", ""},
        {"ETag: \"\r", ""},
        {"ETag: \"v\"1\"\r", ""},
        {"ETag: \"v 1\"\r", ""},
        {"ETag: \"v\r1\"\r", ""},
        {"ETag: \"v\x7f"
         "1\"\r",
         ""},
        {"ETag: \"v1\", \"v2\"\r", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strong_validator(c.line), c.validator) << c.line;
    }
}

// Offsets count from 0 and the last one is inclusive, so 100-199/200 is the final 100 bytes of
// 200. The parser keeps first <= last < whole, which is why 100-200/200 is refused. A whole given
// as * is reported as -1.
TEST(Resume, ReadsOneContentRange) {
    struct Case {
        const char* value;
        std::optional<ContentRange> range;
    };
    // The largest accepted whole is 9223372036854775807, the signed 64-bit maximum; one more is
    // refused instead of wrapping. The syntax is strict, with one space after the unit, no sign
    // and nothing trailing, though the unit may be in either case. A null value, like an empty
    // one, gives no range.
    const Case cases[] = {
        {"bytes 100-199/200", ContentRange{100, 199, 200}},
        {"BYTES 0-0/1", ContentRange{0, 0, 1}},
        {"bytes 100-199/*", ContentRange{100, 199, -1}},
        {"bytes 9223372036854775806-9223372036854775806/9223372036854775807",
         ContentRange{9223372036854775806, 9223372036854775806, 9223372036854775807}},
        {"bytes 100-199/9223372036854775808", std::nullopt},
        {"bytes 200-199/300", std::nullopt},
        {"bytes 100-200/200", std::nullopt},
        {"bytes */200", std::nullopt},
        {"bytes 100-/200", std::nullopt},
        {"bytes -199/200", std::nullopt},
        {"bytes 100-199/200 ", std::nullopt},
        {"bytes  100-199/200", std::nullopt},
        {"bytes 100-199", std::nullopt},
        {"bytes +100-199/200", std::nullopt},
        {"items 100-199/200", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
        const std::optional<ContentRange> range = parse_content_range(c.value);
        // Must be an ASSERT: the comparisons below read c.range, which has a value only if both
        // sides agree.
        ASSERT_EQ(range.has_value(), c.range.has_value());
        if (range) {
            EXPECT_EQ(range->first, c.range->first);
            EXPECT_EQ(range->last, c.range->last);
            EXPECT_EQ(range->whole, c.range->whole);
        }
    }
}

TEST(Resume, OnlyTheRestOfTheSameBytesContinuesTheFile) {
    struct Case {
        const char* name;
        long status;
        const char* content_range;
        const char* entity_tag;
        RangeAnswer answer;
    };
    // The file holds 100 bytes of "v1".
    const Case cases[] = {
        {"the rest", 206, "bytes 100-199/200", "\"v1\"", RangeAnswer::continues},
        {"the rest of a whole not known", 206, "bytes 100-150/*", "\"v1\"", RangeAnswer::continues},
        {"the rest without a tag", 206, "bytes 100-199/200", nullptr, RangeAnswer::refused},
        {"the whole again", 200, nullptr, "\"v2\"", RangeAnswer::restarts},
        {"the whole without ranges", 200, nullptr, "\"v1\"", RangeAnswer::restarts},
        {"from elsewhere", 206, "bytes 0-199/200", "\"v1\"", RangeAnswer::refused},
        {"short of the end", 206, "bytes 100-198/200", "\"v1\"", RangeAnswer::refused},
        {"of another version", 206, "bytes 100-199/200", "\"v2\"", RangeAnswer::refused},
        {"of a weak tag", 206, "bytes 100-199/200", "W/\"v1\"", RangeAnswer::refused},
        {"several parts", 206, nullptr, "\"v1\"", RangeAnswer::refused},
        {"not satisfiable", 416, "bytes */200", nullptr, RangeAnswer::refused},
        {"a server error", 503, nullptr, nullptr, RangeAnswer::refused},
        {"another success", 203, nullptr, nullptr, RangeAnswer::refused},
        {"no answer", 0, nullptr, nullptr, RangeAnswer::refused},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judge_range_answer(c.status, c.content_range, c.entity_tag, 100, "\"v1\""),
                  c.answer)
            << c.name;
    }
}

// Retries are counted from 1 and the pause doubles across these three, so the third waits 1000 * 2
// * 2 = 4000 milliseconds.
TEST(Resume, PausesGrowWithEachRetry) {
    EXPECT_EQ(resume_pause_milliseconds(1), 1000);
    EXPECT_EQ(resume_pause_milliseconds(2), 2000);
    EXPECT_EQ(resume_pause_milliseconds(3), 4000);
}
