/*
 * Checks how the cache record, the file .validatestring in a trusted directory, is built, stored,
 * read back, compared and removed. Its text is a tag line and a URL line, then optionally a key
 * line and, after a fingerprint, a signing time. record_text gives the expected bytes, so tests
 * can plant a record with write_file or compare one that store_record wrote. record_matches gets
 * the most cases, since it decides whether a stored record fits the wanted one, and bytes that are
 * slightly off must count as no match.
 */
#include "agent/cache_record.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The tag keeps the carriage return of its header line; with the line feed that record_text adds,
// the stored line ends in CR LF.
const std::string tag = "ETag: \"5d-1a7\"\r";
const std::string url = "https://downloads.example/InstallAgent.zip";

TrustedDirectory open_dir(const TempDir& dir) {
    auto opened = open_trusted_directory(dir.path());
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
}

std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    // A directory that cannot be opened gives a null entry at once, so the result is an empty
    // list. Names come in readdir's order, unsorted, which does not matter to callers that expect
    // one name or none.
    while (const struct dirent* entry = directory ? readdir(directory) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (directory) {
        closedir(directory);
    }
    return names;
}

TEST(RecordText, TagFirstThenTheRequestUrl) {
    EXPECT_EQ(record_text({tag, url}), tag + "\n" + url + "\n");
    // Both line feeds are written even for empty fields, so the URL stays on the second line.
    EXPECT_EQ(record_text({"", ""}), "\n\n");
}

// A fingerprint is 64 characters, and the cases below accept it in lower case but not in upper
// case.
const std::string fingerprint(64, 'a');
const std::string other_fingerprint(64, 'b');

TEST(RecordText, AVerifiedAgentAddsTheKeyAndTheSigningTime) {
    EXPECT_EQ(record_text({tag, url, fingerprint}), tag + "\n" + url + "\n" + fingerprint + "\n");
    // The signing time is optional: the three-field record above gets no timestamp line, while
    // this one gets a fourth line with the number in decimal.
    EXPECT_EQ(record_text({tag, url, fingerprint, 1797439499u}),
              tag + "\n" + url + "\n" + fingerprint + "\ntimestamp:1797439499\n");
}

TEST(ReadRecord, GivesBackWhatWasStored) {
    // The list includes a signing time of 0, which must come back as 0 and not as absent, and a
    // short upper-case key id without a time.
    const std::vector<CacheRecord> records = {{tag, url},
                                              {tag, url, fingerprint},
                                              {tag, url, fingerprint, 0u},
                                              {tag, url, fingerprint, 1797439499u},
                                              {tag, url, "A1B2C3"}};
    for (const CacheRecord& record : records) {
        SCOPED_TRACE(record_text(record));
        TempDir dir;
        const TrustedDirectory root = open_dir(dir);
        ASSERT_TRUE(store_record(root, record));
        const std::optional<CacheRecord> read = read_record(root);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(record_text(*read), record_text(record));
        EXPECT_EQ(read->signed_at, record.signed_at);
    }
}

TEST(RecordMatches, OnlyTheWholeRecordOfThisRun) {
    struct Case {
        const char* label;
        // Tells a record file that is missing from one that exists; content is written only when
        // this is true.
        bool present;
        std::string content;
        CacheRecord wanted;
        bool expected;
    };
    // The smallest complete record. Cases append to it or cut it: dropping its last character
    // removes just the final line feed, and that alone must prevent a match.
    const std::string full = tag + "\n" + url + "\n";
    // With a key wanted, the key line must equal the fingerprint, and a well-formed signing time
    // may follow. Without one, a key line may be absent, a 64-character lower-case fingerprint, or
    // a short upper-case key id: 16 characters pass, 17 do not. A signing time is accepted after a
    // fingerprint but not after a key id or straight after the URL.
    const std::vector<Case> cases = {
        {"equal", true, full, {tag, url}, true},
        {"missing record", false, "", {tag, url}, false},
        {"empty tag never matches", true, "\n" + url + "\n", {"", url}, false},
        {"tag only, as older runs wrote it", true, tag, {tag, url}, false},
        {"tag and line feed only", true, tag + "\n", {tag, url}, false},
        {"other URL", true, tag + "\nhttps://other.example/InstallAgent.zip\n", {tag, url}, false},
        {"same URL over plain HTTP",
         true,
         tag + "\nhttp://downloads.example/InstallAgent.zip\n",
         {tag, url},
         false},
        {"URL without the scheme",
         true,
         tag + "\ndownloads.example/InstallAgent.zip\n",
         {tag, url},
         false},
        {"more after the record", true, full + "x", {tag, url}, false},
        {"record cut short", true, full.substr(0, full.size() - 1), {tag, url}, false},
        {"other tag", true, "ETag: \"5D-1A7\"\r\n" + url + "\n", {tag, url}, false},
        // A run that carries a key takes only an agent verified with that key.
        {"same key", true, full + fingerprint + "\n", {tag, url, fingerprint}, true},
        {"same key, signing time",
         true,
         full + fingerprint + "\ntimestamp:5\n",
         {tag, url, fingerprint},
         true},
        {"keyed run, unverified agent", true, full, {tag, url, fingerprint}, false},
        {"keyed run, other key",
         true,
         full + other_fingerprint + "\n",
         {tag, url, fingerprint},
         false},
        // Older releases recorded the key id alone, which anyone may choose.
        {"keyed run, key id of an older release",
         true,
         full + "A1B2C3\n",
         {tag, url, fingerprint},
         false},
        {"keyed run, key line without line feed",
         true,
         full + fingerprint,
         {tag, url, fingerprint},
         false},
        {"keyed run, bad signing time",
         true,
         full + fingerprint + "\ntimestamp:x\n",
         {tag, url, fingerprint},
         false},
        // A run without a key may take an agent that another run verified.
        {"unkeyed run, verified agent", true, full + "A1B2C3\n", {tag, url}, true},
        {"unkeyed run, longest key id", true, full + "FEDCBA9876543210\n", {tag, url}, true},
        {"unkeyed run, key id too long", true, full + "FEDCBA98765432100\n", {tag, url}, false},
        {"unkeyed run, lower-case key id", true, full + "a1b2c3\n", {tag, url}, false},
        {"unkeyed run, empty key line", true, full + "\n", {tag, url}, false},
        {"unkeyed run, key line without line feed", true, full + "A1B2C3", {tag, url}, false},
        {"unkeyed run, two key lines", true, full + "A1\nB2\n", {tag, url}, false},
        {"unkeyed run, fingerprint", true, full + fingerprint + "\n", {tag, url}, true},
        {"unkeyed run, upper-case fingerprint",
         true,
         full + std::string(64, 'A') + "\n",
         {tag, url},
         false},
        {"unkeyed run, signing time after a key id",
         true,
         full + "A1\ntimestamp:5\n",
         {tag, url},
         false},
        {"unkeyed run, signing time without a key",
         true,
         full + "timestamp:5\n",
         {tag, url},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        if (c.present) {
            write_file(dir / ".validatestring", c.content);
        }
        EXPECT_EQ(record_matches(open_dir(dir), c.wanted), c.expected);
    }
}

TEST(RecordMatches, NeverThroughALinkOrADirectory) {
    TempDir dir;
    TempDir elsewhere;
    write_file(elsewhere / "record", record_text({tag, url}));
    // The file behind the link holds exactly the record asked for, so following the link would
    // give a match; the false below can come only from refusing the link.
    ASSERT_EQ(symlink((elsewhere / "record").c_str(), (dir / ".validatestring").c_str()), 0);
    EXPECT_FALSE(record_matches(open_dir(dir), {tag, url}));
    TempDir with_directory;
    ASSERT_EQ(mkdir((with_directory / ".validatestring").c_str(), 0700), 0);
    EXPECT_FALSE(record_matches(open_dir(with_directory), {tag, url}));
}

TEST(StoreRecord, ReplacesTheRecordWholeAndLeavesNothingElse) {
    for (const bool old_record : {false, true}) {
        SCOPED_TRACE(old_record ? "old record" : "no record");
        TempDir dir;
        if (old_record) {
            write_file(dir / ".validatestring", "ETag: \"old\"\r\nhttps://old.example/a.zip\n");
        }
        const TrustedDirectory root = open_dir(dir);
        EXPECT_TRUE(store_record(root, {tag, url}));
        EXPECT_EQ(read_file(dir / ".validatestring"), tag + "\n" + url + "\n");
        EXPECT_TRUE(record_matches(root, {tag, url}));
        // Listing the directory shows that no helper file from the replacement stays behind.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".validatestring"});
    }
}

TEST(StoreRecord, WithoutTagStoresNothing) {
    TempDir dir;
    // A record with an empty tag could never match later, so storing it is refused and the
    // directory stays empty.
    EXPECT_FALSE(store_record(open_dir(dir), {"", url}));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(RemoveRecord, GoneAfterwardsWhetherOrNotItWasThere) {
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    // Nothing is there to remove yet, and that still counts as success: the result says the record
    // is gone, not that a file was deleted.
    EXPECT_TRUE(remove_record(root));
    write_file(dir / ".validatestring", record_text({tag, url}));
    EXPECT_TRUE(remove_record(root));
    EXPECT_FALSE(exists(dir / ".validatestring"));
}

}  // namespace
