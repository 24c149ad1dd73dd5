// The archive's sink: the file holds exactly the body and the digest covers
// exactly the file, however libcurl cuts the body; the bound and a full disk
// end it as the transfer needs to know.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "download/archive_sink.h"
#include "host/file.h"
#include "test_support.h"

namespace {

ArchiveDigest reference_digest(const std::string& bytes) {
    ArchiveDigest digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_blake2b512(), nullptr);
    return digest;
}

std::string contents(int fd) {
    struct stat info;
    fstat(fd, &info);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    if (!bytes.empty()) {
        EXPECT_EQ(pread(fd, &bytes[0], bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    return bytes;
}

off_t size_of(int fd) {
    struct stat info;
    fstat(fd, &info);
    return info.st_size;
}

}  // namespace

TEST(ArchiveSink, WritesAndHashesExactlyTheBodyHoweverItIsCut) {
    struct Case {
        const char* name;
        std::size_t total;
        std::size_t block;
        std::vector<std::size_t> pieces;  // repeated until `total` is taken
    };
    const Case cases[] = {
        {"libcurl's pieces into blocks of 16 of them", 5 * 262144 + 457, 262144, {16384}},
        {"pieces that straddle blocks", 100000, 4096, {1, 4095, 4097, 333}},
        {"a piece larger than a block", 3 * 4096 + 5, 4096, {3 * 4096 + 5}},
        {"exactly one block", 4096, 4096, {4096}},
        {"no block: each piece written as it comes", 10000, 0, {777}},
        {"nothing", 0, 4096, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = varied_bytes(c.total);
        Descriptor file(memfd_create("archive", MFD_CLOEXEC));
        ASSERT_TRUE(file);
        BackgroundDigest digest;
        ArchiveSink sink(file.get(), &digest, static_cast<curl_off_t>(c.total), c.block);
        std::size_t at = 0;
        for (std::size_t i = 0; at < body.size(); ++i) {
            const std::size_t piece = std::min(c.pieces[i % c.pieces.size()], body.size() - at);
            ASSERT_TRUE(sink.take(body.data() + at, piece));
            at += piece;
            // Whole blocks only reach the file until the end.
            if (c.block > 0) {
                EXPECT_EQ(size_of(file.get()) % static_cast<off_t>(c.block), 0);
            }
        }
        ASSERT_TRUE(sink.flush());
        EXPECT_EQ(contents(file.get()), body);
        const std::optional<ArchiveDigest> hashed = digest.finish();
        ASSERT_TRUE(hashed);
        EXPECT_EQ(*hashed, reference_digest(body));
        EXPECT_FALSE(sink.over_limit());
        EXPECT_EQ(sink.error(), 0);
    }
}

TEST(ArchiveSink, TakesNothingPastItsBound) {
    const std::string body = varied_bytes(10000);
    Descriptor file(memfd_create("archive", MFD_CLOEXEC));
    ASSERT_TRUE(file);
    ArchiveSink sink(file.get(), nullptr, 6000, 4096);
    ASSERT_TRUE(sink.take(body.data(), 5000));
    EXPECT_FALSE(sink.take(body.data() + 5000, 1001));
    EXPECT_TRUE(sink.over_limit());
    EXPECT_EQ(sink.error(), 0);
    // What came within the bound is kept: the file holds what came.
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(contents(file.get()), body.substr(0, 5000));
}

TEST(ArchiveSink, AFullDiskFailsTheBlockAndEverythingAfter) {
    Descriptor full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    const std::string body = varied_bytes(3 * 4096);
    struct Case {
        const char* name;
        std::size_t first;  // taken before the block is written
        bool fails_in_take;
    };
    const Case cases[] = {
        {"a whole block fails as it is taken", 4096, true},
        {"a part of a block fails when flushed at the end", 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundDigest digest;
        ArchiveSink sink(full.get(), &digest, static_cast<curl_off_t>(body.size()), 4096);
        EXPECT_EQ(sink.take(body.data(), c.first), !c.fails_in_take);
        EXPECT_FALSE(sink.flush());
        EXPECT_EQ(sink.error(), ENOSPC);
        EXPECT_FALSE(sink.take(body.data() + c.first, 10));
        EXPECT_FALSE(sink.over_limit());
    }
}

TEST(ArchiveSink, StartsOverForABodyThatComesWholeAgain) {
    // The first body is cut; the second, sent whole, is what the file and
    // the new digest hold, under the bound set for it.
    const std::string cut = varied_bytes(7000);
    const std::string whole = varied_bytes(9000).substr(100);
    Descriptor file(memfd_create("archive", MFD_CLOEXEC));
    ASSERT_TRUE(file);
    BackgroundDigest first;
    ArchiveSink sink(file.get(), &first, 7000, 4096);
    ASSERT_TRUE(sink.take(cut.data(), 5000));
    EXPECT_FALSE(sink.take(cut.data() + 5000, 2001));
    ASSERT_TRUE(sink.flush());
    ASSERT_EQ(ftruncate(file.get(), 0), 0);
    ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);

    BackgroundDigest second;
    sink.start_over(&second);
    EXPECT_EQ(sink.taken(), 0);
    EXPECT_FALSE(sink.over_limit());
    // Nothing is taken before the new bound is set.
    EXPECT_FALSE(sink.take(whole.data(), 1));
    sink.start_over(&second);
    sink.set_limit(static_cast<curl_off_t>(whole.size()));
    ASSERT_TRUE(sink.take(whole.data(), whole.size()));
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(contents(file.get()), whole);
    const std::optional<ArchiveDigest> hashed = second.finish();
    ASSERT_TRUE(hashed);
    EXPECT_EQ(*hashed, reference_digest(whole));
}
