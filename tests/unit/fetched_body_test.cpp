// What came in answer to the archive's GET: a web page by its Content-Type,
// an encoded body by its Content-Encoding, and an archive by its first bytes.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "download/fetched_body.h"
#include "host/file.h"
#include "test_support.h"

namespace {

// The media type alone decides: letter case, parameters after a semicolon and blanks around the
// type make no difference, and a missing header, passed as nullopt, is not a web page.
TEST(FetchedBody, WebPagesAreToldByTheirMediaTypeInAnyCase) {
    for (const char* type :
         {"text/html", "TEXT/HTML", "text/html; charset=utf-8", " text/html ;charset=utf-8",
          "application/xhtml+xml", "Application/XHTML+XML; q=1"}) {
        EXPECT_TRUE(is_web_page_type(std::string(type))) << type;
    }
    // Near misses show that the whole type has to match: "text/htmlx" would pass a comparison of
    // beginnings, and "html" a search for the word.
    for (const char* type : {"application/zip", "application/octet-stream", "text/plain",
                             "text/htmlx", "text/xhtml", "", "html"}) {
        EXPECT_FALSE(is_web_page_type(std::string(type))) << type;
    }
    EXPECT_FALSE(is_web_page_type(std::nullopt));
}

TEST(FetchedBody, OnlyACodingThatChangesTheBytesIsAnEncoding) {
    for (const char* coding : {"gzip", "deflate", "br", "zstd", "x-gzip", "gzip, br"}) {
        EXPECT_TRUE(is_encoded(std::string(coding))) << coding;
    }
    // A blank or empty value counts as no coding, just like "identity" and a missing header.
    for (const char* coding : {"identity", "IDENTITY", "", " "}) {
        EXPECT_FALSE(is_encoded(std::string(coding))) << coding;
    }
    EXPECT_FALSE(is_encoded(std::nullopt));
}

struct Begins {
    const char* name;
    std::string bytes;
    bool zip;
};

TEST(FetchedBody, AnArchiveBeginsWithALocalHeaderOrAnEndRecord) {
    // The explicit lengths matter where the bytes hold a zero: without the 4, the gzip case would
    // stop before its last byte. The empty archive's record is 4 signature bytes plus 18 zeros, 22
    // in all, the smallest end record the ZIP format allows.
    const Begins cases[] = {
        {"local file header", std::string("PK\x03\x04rest", 8), true},
        {"end record of an empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'),
         true},
        {"central directory first", std::string("PK\x01\x02rest", 8), false},
        {"a web page", "<!DOCTYPE html>", false},
        {"cut to three bytes", std::string("PK\x03", 3), false},
        {"empty", "", false},
        {"gzip", std::string("\x1f\x8b\x08\x00", 4), false},
    };
    TempDir directory;
    // One path serves all cases, so the body is rewritten before it is opened again, and the
    // descriptor closes at the end of each round.
    for (const Begins& c : cases) {
        const std::string path = directory / "body";
        write_file(path, c.bytes);
        const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        EXPECT_EQ(starts_as_zip(file.get()), c.zip) << c.name;
    }
}

TEST(FetchedBody, ReportsAWebPageOrAnotherBodyByWhatTheServerSent) {
    TempDir directory;
    const std::string path = directory / "body";
    write_file(path, "<html>Sign in</html>");
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const std::string advice =
        ". Check your internet connectivity, proxy server, firewall, and virus scanner settings "
        "and rerun the installer.";

    // The recorder is shared by all tests, so it is cleared before each call; texts() then holds
    // that call's message alone.
    RecordedReports::clear();
    EXPECT_FALSE(fetched_an_archive(std::string("text/html"), file.get(), RecordedReports::sink));
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{"Error: The server sent a web page instead of the install "
                                       "agent: a proxy or captive portal may be in the way" +
                                       advice});

    RecordedReports::clear();
    // The escape byte has to come out as the four printable characters \x1b, so that a header sent
    // by the server cannot steer the user's terminal.
    EXPECT_FALSE(
        fetched_an_archive(std::string("text/plain\x1b[2J"), file.get(), RecordedReports::sink));
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{"Error: The server did not send an install agent archive "
                                       "(Content-Type text/plain\\x1b[2J)" +
                                       advice});

    RecordedReports::clear();
    EXPECT_FALSE(fetched_an_archive(std::nullopt, file.get(), RecordedReports::sink));
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{"Error: The server did not send an install agent archive "
                                       "(Content-Type none)" +
                                       advice});
}

TEST(FetchedBody, AnArchiveIsTakenWhateverItsContentType) {
    TempDir directory;
    const std::string path = directory / "body";
    write_file(path, std::string("PK\x03\x04", 4));
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    RecordedReports::clear();
    // The first bytes outweigh the header: four signature bytes are enough for a body labelled
    // text/html to be taken, with no message.
    EXPECT_TRUE(fetched_an_archive(std::string("text/html"), file.get(), RecordedReports::sink));
    EXPECT_TRUE(RecordedReports::messages.empty());
}

}  // namespace
