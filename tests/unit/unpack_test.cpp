/*
 * Runs unpack_agent_archive() on real files and judges it by three things: the returned bool, the
 * messages it reports and what is left on disk. Archives come from make_zip(), or from
 * make_raw_zip() where a test needs a hostile name or a false size. Messages collect in
 * RecordedReports, which is shared by all tests, so it must be cleared before each call; unpack()
 * does this, and tests that call the function directly do it themselves.
 */
#include "agent/unpack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/interrupt.h"
#include "test_support.h"

namespace {

// The fixed place is enough for tests that do not look at the location named in a message.
bool unpack(const std::string& archive, const std::string& destination) {
    RecordedReports::clear();
    return unpack_agent_archive(archive, destination, WritePlace("/place"), RecordedReports::sink);
}

// An absent archive is no error to the user, unlike the failures below, which give false with one
// message.
TEST(UnpackAgentArchive, AMissingArchiveGivesFalseAndSaysNothing) {
    TempDir dir;
    EXPECT_FALSE(unpack(dir / "absent.zip", dir / "dest"));
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_FALSE(exists(dir / "dest"));
}

TEST(UnpackAgentArchive, FailuresAreReportedOnce) {
    TempDir dir;
    write_file(dir / "garbage.zip", "this is not a zip archive\n");
    ASSERT_EQ(mkdir((dir / "folder.zip").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "good.zip", {{"install", "exit 0\n"}}));
    // Unpacked into dest, this name would land beside it, at the path that the check after the
    // loop looks for.
    write_file(dir / "escaping.zip", make_raw_zip({raw_file("../escaped", "x")}).bytes);
    // A directory where the archive's file goes cannot be replaced by it.
    ASSERT_EQ(mkdir((dir / "occupied").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "occupied/install").c_str(), 0755), 0);
    write_file(dir / "occupied/install/keep", "kept");
    struct FailCase {
        const char* label;
        std::string archive;
        std::string destination;
        std::string message;
    };
    // Damage to the archive's contents and failure to read or write files give different messages,
    // so each case names the one it expects.
    const std::vector<FailCase> cases = {
        {"not a zip", dir / "garbage.zip", dir / "dest", expected::agent_damaged},
        {"a member leading out", dir / "escaping.zip", dir / "dest", expected::agent_damaged},
        // Not a regular file: nothing to read a directory from.
        {"directory as archive", dir / "folder.zip", dir / "dest", expected::agent_unzip_failed},
        {"a file that cannot be written", dir / "good.zip", dir / "occupied",
         expected::agent_unzip_failed},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(unpack(c.archive, c.destination));
        // Fatal on purpose, since the next lines index the first message.
        ASSERT_EQ(RecordedReports::messages.size(), 1u);
        EXPECT_EQ(RecordedReports::messages[0].first, c.message);
        EXPECT_TRUE(RecordedReports::messages[0].second);
    }
    EXPECT_FALSE(exists(dir / "escaped"));
    EXPECT_EQ(read_file(dir / "occupied/install/keep"), "kept");
}

TEST(UnpackAgentArchive, TooLittleRoomIsToldBeforeAnythingIsWritten) {
    // An archive that declares far more than any disk holds.
    TempDir dir;
    // The member holds ten bytes but declares 2^60, which needs ZIP64 because it does not fit a
    // 32-bit size field. The refusal must therefore come from the declared size.
    RawMember huge = raw_file("install", "#!/bin/sh\n");
    huge.zip64 = true;
    huge.declared_size = 1ull << 60;
    write_file(dir / "huge.zip", make_raw_zip({huge}).bytes);
    // Cleared by hand because this test needs its own WritePlace and so bypasses unpack().
    RecordedReports::clear();
    EXPECT_FALSE(unpack_agent_archive(dir / "huge.zip", dir / "dest",
                                      WritePlace::under_home("/the/cache"), RecordedReports::sink));
    ASSERT_EQ(RecordedReports::messages.size(), 1u);
    const std::string& text = RecordedReports::messages[0].first;
    // Searching backwards from position 0 can match only there, so this tests a prefix. 2^60 bytes
    // are 1152921504606.85 million, shown as 1152921504607 MB. The text after the comma is left
    // unchecked.
    EXPECT_EQ(text.rfind("Error: Not enough free space in /the/cache to unpack the install agent: "
                         "1152921504607 MB needed, ",
                         0),
              0u)
        << text;
    EXPECT_FALSE(exists(dir / "dest"));
}

/// In a child process, since a recorded signal stays recorded for the
/// process's life: unpacks with SIGINT recorded; exit 0 when that gives false
/// and no message.
int unpack_interrupted(const std::string& dir) {
    // Whatever the test runner was started with (a background job ignores
    // SIGINT), so that catch_interrupts() takes it.
    signal(SIGINT, SIG_DFL);
    catch_interrupts();
    // The handler has run by the time raise() returns, so the signal is already recorded when
    // unpacking begins.
    raise(SIGINT);
    RecordedReports::clear();
    const bool unpacked = unpack_agent_archive(dir + "/agent.zip", dir + "/dest",
                                               WritePlace("/place"), RecordedReports::sink);
    // An expectation that fails in a child process does not fail the parent's test, so both
    // conditions are folded into the exit code.
    return !unpacked && RecordedReports::messages.empty() ? 0 : 1;
}

TEST(UnpackAgentArchive, AnInterruptedUnpackSaysNothing) {
    TempDir dir;
    // The name must stay agent.zip, which unpack_interrupted() appends to the directory it is
    // given.
    ASSERT_NO_FATAL_FAILURE(
        make_zip(dir / "agent.zip", {{"install", "echo agent\n"}, {"lib.sh", "x=1\n"}}));
    EXPECT_EQ(run_in_child(unpack_interrupted, dir.path()), 0);
}

TEST(UnpackAgentArchive, CreatesAMissingDestination) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(
        make_zip(dir / "agent.zip", {{"install", "echo agent\n"}, {"lib.sh", "x=1\n"}}));
    const std::string destination = dir / "fresh";
    EXPECT_TRUE(unpack(dir / "agent.zip", destination));
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(destination + "/install"), "echo agent\n");
    EXPECT_EQ(read_file(destination + "/lib.sh"), "x=1\n");
    struct stat info;
    ASSERT_EQ(stat(destination.c_str(), &info), 0);
    // Masking with 07777 also shows that no set-id or sticky bit was added to the created
    // directory.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Unpacking merges into the destination: members replace files of the same name, and files the
// archive does not hold stay, whether an earlier archive or the user put them there.
TEST(UnpackAgentArchive, OverwritesWithoutAskingAndKeepsOtherFiles) {
    TempDir dir;
    const std::string destination = dir / "agent";
    ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
    write_file(destination + "/install", "old entry\n");
    write_file(destination + "/local.cfg", "mine\n");
    ASSERT_NO_FATAL_FAILURE(
        make_zip(dir / "v1.zip", {{"install", "version 1\n"}, {"only-in-v1", "one\n"}}));
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "v2.zip", {{"install", "version 2\n"}}));

    EXPECT_TRUE(unpack(dir / "v1.zip", destination));
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(destination + "/install"), "version 1\n");

    // The same archive again, so that every member meets a file that already exists.
    EXPECT_TRUE(unpack(dir / "v1.zip", destination));
    EXPECT_TRUE(RecordedReports::messages.empty());

    EXPECT_TRUE(unpack(dir / "v2.zip", destination));
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(destination + "/install"), "version 2\n");
    EXPECT_EQ(read_file(destination + "/only-in-v1"), "one\n");
    EXPECT_EQ(read_file(destination + "/local.cfg"), "mine\n");
}

TEST(UnpackAgentArchive, PathsWithShellCharacters) {
    const std::vector<std::string> names = {
        "with space", "single'quote", "double\"quote", "dollar$HOME", "new\nline",
        "semi;colon", "back`tick`",   "glob[1]*?",     "-dash",       "tab\there",
    };
    // Each name serves as the parent directory, the archive and the destination, and also as the
    // file's content, so a mix-up would show in the final comparison.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string parent = dir / name;
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        // Built under a plain name and renamed afterwards, so that the awkward name reaches only
        // the code under test and not the making of the archive.
        ASSERT_NO_FATAL_FAILURE(make_zip(dir / "plain.zip", {{"install", name}}));
        const std::string archive = parent + "/" + name + ".zip";
        ASSERT_EQ(std::rename((dir / "plain.zip").c_str(), archive.c_str()), 0);
        const std::string destination = parent + "/" + name + " dest";

        EXPECT_TRUE(unpack(archive, destination));
        EXPECT_TRUE(RecordedReports::messages.empty());
        EXPECT_EQ(read_file(destination + "/install"), name);
    }
}

}  // namespace
