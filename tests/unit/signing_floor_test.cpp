/*
 * Checks a small store of signing times, kept as one text file in a directory, with a lock file
 * beside it. A line joins a key fingerprint, a time and an encoded name; reading gives the highest
 * time stored for that key and name, and raising rewrites the file without lowering it. The tests
 * go in through raise_to and floor_of, and also read or plant the file directly to pin its format
 * and what counts as a valid line. Each test that needs a directory makes its own, so no state
 * passes between them.
 */
#include "agent/signing_floor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// 64 lower-case hex digits, the form a line's key must have: the garbage test expects 63 digits or
// capitals to be skipped.
const std::string key(64, 'a');
const std::string other_key(64, 'b');
// These must match the names the store itself uses, since the tests plant and inspect the files
// behind its back.
const char floor_name[] = ".signingfloor";
const char lock_name[] = ".signingfloor.lock";

void ignore_report(const std::string&, bool) {}

/// Raises the floor of `fingerprint` and `name` in `root` to `time`.
FloorRaise raise_to(const TrustedDirectory& root, std::uint64_t time,
                    const std::string& fingerprint = key, const std::string& name = "agent.zip") {
    return raise_signing_floor(root, fingerprint, name, time, ignore_report);
}

std::optional<std::uint64_t> floor_of(const TrustedDirectory& root,
                                      const std::string& fingerprint = key,
                                      const std::string& name = "agent.zip") {
    return stored_signing_floor(root, fingerprint, name);
}

TrustedDirectory open_dir(const TempDir& dir) {
    auto opened = open_trusted_directory(dir.path());
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
}

TEST(SigningFloorLine, KeyTimeAndAnEncodedName) {
    EXPECT_EQ(signing_floor_line(key, "InstallAgent.zip", 1700000000u),
              key + " 1700000000 InstallAgent.zip\n");
    // Nothing in a name can start a line or a field of its own.
    EXPECT_EQ(signing_floor_line(key, "a b\n" + key + " 9 c%\xff", 5u),
              key + " 5 a%20b%0A" + key + "%209%20c%25%FF\n");
    // An empty name still leaves the separating space, so the line keeps its three fields. The
    // time is the largest 64-bit value, printed whole.
    EXPECT_EQ(signing_floor_line(key, "", 18446744073709551615u), key + " 18446744073709551615 \n");
}

TEST(SigningFloor, NoneUntilRaised) {
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    EXPECT_EQ(floor_of(root), std::nullopt);
    ASSERT_EQ(raise_to(root, 1700000000u), FloorRaise::done);
    EXPECT_EQ(floor_of(root), 1700000000u);
    EXPECT_EQ(read_file(dir / floor_name), signing_floor_line(key, "agent.zip", 1700000000u));
    // Per key and per name.
    EXPECT_EQ(floor_of(root, other_key, "agent.zip"), std::nullopt);
    EXPECT_EQ(floor_of(root, key, "other.zip"), std::nullopt);
    struct stat info;
    ASSERT_EQ(stat((dir / floor_name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The lock file is still there after the raise, with the same owner-only mode. The mask 07777
    // drops the file type and keeps the permission and special bits.
    ASSERT_EQ(stat((dir / lock_name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(SigningFloor, ARaiseNeverLowers) {
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    ASSERT_EQ(raise_to(root, 1700000000u), FloorRaise::done);
    const std::string written = read_file(dir / floor_name);
    // Zero, an earlier and an equal time: `done` means that the floor is at least the time asked
    // for, even when nothing had to change.
    for (const std::uint64_t earlier : {0ull, 1600000000ull, 1700000000ull}) {
        EXPECT_EQ(raise_to(root, earlier), FloorRaise::done);
        EXPECT_EQ(floor_of(root), 1700000000u);
        EXPECT_EQ(read_file(dir / floor_name), written);
    }
    ASSERT_EQ(raise_to(root, 1800000000u), FloorRaise::done);
    EXPECT_EQ(floor_of(root), 1800000000u);
}

TEST(SigningFloor, ARaiseKeepsEveryOtherKeyAndName) {
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    const std::vector<std::pair<std::string, std::string>> subjects = {
        {key, "agent.zip"}, {other_key, "agent.zip"}, {key, "Other Product.zip"}, {key, ""}};
    // Each subject gets its own time, 100 to 103, so a mix-up between keys or names shows in the
    // value read back.
    std::uint64_t time = 100;
    for (const auto& [fingerprint, name] : subjects) {
        ASSERT_EQ(raise_to(root, time++, fingerprint, name), FloorRaise::done);
    }
    ASSERT_EQ(raise_to(root, 500u), FloorRaise::done);
    EXPECT_EQ(floor_of(root), 500u);
    EXPECT_EQ(floor_of(root, other_key, "agent.zip"), 101u);
    EXPECT_EQ(floor_of(root, key, "Other Product.zip"), 102u);
    EXPECT_EQ(floor_of(root, key, ""), 103u);
}

TEST(SigningFloor, ALaterWriterKeepsWhatAnotherRunWrote) {
    // Another run raised the floor after this one last looked: the raise
    // reads again and keeps the later time.
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    write_file(dir / floor_name, signing_floor_line(key, "agent.zip", 1900000000u), 0600);
    ASSERT_EQ(raise_to(root, 1800000000u), FloorRaise::done);
    EXPECT_EQ(floor_of(root), 1900000000u);
}

TEST(SigningFloor, GarbageLinesAreSkippedAndWellFormedOnesCount) {
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    const std::string good = signing_floor_line(key, "agent.zip", 1700000000u);
    // Skipped in turn: no fields, a time beyond 64 bits, a time with a letter, a key of 63 digits,
    // a key in capitals, a bad escape, and an unencoded space that makes a fourth field. Then come
    // two valid lines for one subject, 1700000000 and 1600000000, of which the higher counts
    // although it comes first.
    write_file(dir / floor_name,
               "garbage\n" + key + " 99999999999999999999 agent.zip\n" + key + " 12x agent.zip\n" +
                   key.substr(1) + " 1 agent.zip\n" + std::string(64, 'A') + " 1 agent.zip\n" +
                   key + " 1 a%zz\n" + key + " 1 a b\n" + good + key + " 1600000000 agent.zip\n" +
                   key + " 2000000000 agent.zip",
               0600);
    // The last line lacks its line feed: an unfinished line is no line.
    EXPECT_EQ(floor_of(root), 1700000000u);
    // A raise for another name rewrites the whole file: the garbage goes, and the two valid lines
    // for agent.zip become one with the higher time.
    ASSERT_EQ(raise_to(root, 5u, key, "other.zip"), FloorRaise::done);
    EXPECT_EQ(read_file(dir / floor_name), good + signing_floor_line(key, "other.zip", 5u));
}

TEST(SigningFloor, NeverReadThroughALinkOrFromAnythingButAFile) {
    TempDir elsewhere;
    write_file(elsewhere / "floor", signing_floor_line(key, "agent.zip", 1700000000u));
    for (const char* kind : {"link", "directory", "fifo"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const TrustedDirectory root = open_dir(dir);
        const std::string path = dir / floor_name;
        if (std::string(kind) == "link") {
            ASSERT_EQ(symlink((elsewhere / "floor").c_str(), path.c_str()), 0);
        } else if (std::string(kind) == "directory") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
            // plain blocking open would hang the test.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        EXPECT_EQ(floor_of(root), std::nullopt);
    }
    // A raise replaces the link itself; what it pointed at stays as it was.
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    ASSERT_EQ(symlink((elsewhere / "floor").c_str(), (dir / floor_name).c_str()), 0);
    // The link is not read, so no floor exists and 5 is taken, although the file it points at
    // holds 1700000000.
    ASSERT_EQ(raise_to(root, 5u), FloorRaise::done);
    EXPECT_EQ(read_file(elsewhere / "floor"), signing_floor_line(key, "agent.zip", 1700000000u));
    EXPECT_EQ(read_file(dir / floor_name), signing_floor_line(key, "agent.zip", 5u));
}

TEST(SigningFloor, AFileOverTheBoundIsNotRead) {
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    const std::string line = signing_floor_line(key, "agent.zip", 1700000000u);
    std::string text;
    // Ends less than one line over the bound. All lines are valid and hold a floor, so the size
    // alone explains why none is found.
    while (text.size() <= max_signing_floor_size) {
        text += line;
    }
    write_file(dir / floor_name, text, 0600);
    EXPECT_EQ(floor_of(root), std::nullopt);
}

TEST(SigningFloor, ALockFileOfAnotherKindFailsTheRaise) {
    TempDir dir;
    const TrustedDirectory root = open_dir(dir);
    ASSERT_EQ(mkdir((dir / lock_name).c_str(), 0700), 0);
    // Without the lock nothing may be written, so the floor file must not appear either.
    EXPECT_EQ(raise_to(root, 5u), FloorRaise::failed);
    EXPECT_FALSE(exists(dir / floor_name));
}

}  // namespace
