#include "payload/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "payload/payload_size.h"
#include "test_support.h"

namespace {

bool is_empty_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_nlink == 2 &&
           run_shell("test -z \"$(ls -A " + shell_quote(path) + ")\"") == 0;
}

TEST(ZipinfoTotals, ReadsTheTotalsLine) {
    ArchiveTotals totals;
    ASSERT_TRUE(parse_zipinfo_totals(
        "2 files, 3000003 bytes uncompressed, 3000463 bytes compressed:  0.0%\n", &totals));
    EXPECT_EQ(totals.files, 2u);
    EXPECT_EQ(totals.bytes, 3000003u);
    ASSERT_TRUE(parse_zipinfo_totals("1 file, 5 bytes uncompressed, 7 bytes compressed", &totals));
    EXPECT_EQ(totals.files, 1u);
    EXPECT_EQ(totals.bytes, 5u);
    ASSERT_TRUE(parse_zipinfo_totals(
        "3 files, 6000000000 bytes uncompressed, 1 bytes compressed:  100.0%", &totals));
    EXPECT_EQ(totals.bytes, 6000000000ull);
}

TEST(ZipinfoTotals, RejectsAnythingElseAndKeepsTheOldValue) {
    for (const char* text : {"", "files, 1 bytes uncompressed", "2 files 1 bytes uncompressed",
                             "-2 files, 1 bytes "
                             "uncompressed",
                             "2 files, 99999999999999999999999 bytes uncompressed",
                             "2 files, 10 bytes compressed", "Archive:  setup.bin\n"}) {
        SCOPED_TRACE(text);
        ArchiveTotals totals;
        totals.files = 7;
        totals.bytes = 9;
        EXPECT_FALSE(parse_zipinfo_totals(text, &totals));
        EXPECT_EQ(totals.files, 7u);
        EXPECT_EQ(totals.bytes, 9u);
    }
}

TEST(ZipinfoTotals, NeededBytesCountOneBlockPerFileAndSaturate) {
    ArchiveTotals totals;
    totals.files = 3;
    totals.bytes = 10000;
    EXPECT_EQ(bytes_needed(totals, 4096), 10000u + 3 * 4096);
    EXPECT_EQ(bytes_needed(totals, 0), 10000u);
    totals.bytes = ULLONG_MAX - 1;
    EXPECT_EQ(bytes_needed(totals, 4096), ULLONG_MAX);
    totals.files = ULLONG_MAX / 2;
    totals.bytes = 1;
    EXPECT_EQ(bytes_needed(totals, 4096), ULLONG_MAX);
}

TEST(UnpackPayload, UnpacksAnIntactPayloadAndSaysNothing) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_zip(
        dir / "payload.zip", {{"bundle.zip", "the bundle"}, {"installAgentURL.txt", "u\n"}}, true));
    RecordedReports::clear();
    PayloadFacts facts;
    ASSERT_EQ(inspect_payload(dir / "payload.zip", &facts, RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_TRUE(facts.measured);
    EXPECT_EQ(facts.totals.files, 2u);
    EXPECT_EQ(facts.totals.bytes, 12u);
    EXPECT_FALSE(facts.carries_agent);
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    EXPECT_EQ(unpack_payload(dir / "payload.zip", facts, dir / "work", "/somewhere",
                             RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(dir / "work/bundle.zip"), "the bundle");
}

TEST(UnpackPayload, KnowsWhetherAnAgentIsCarried) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"InstallAgent.zip", true},
        {"InstallAgent_L2031c_tuxamd64.zip", true},
        {"InstallAgent.tar", false},
        {"OtherAgent.zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        ASSERT_NO_FATAL_FAILURE(
            make_zip(dir / "payload.zip", {{"bundle.zip", "b"}, {c.first, "agent"}}, true));
        RecordedReports::clear();
        PayloadFacts facts;
        ASSERT_EQ(inspect_payload(dir / "payload.zip", &facts, RecordedReports::sink),
                  PayloadResult::unpacked);
        EXPECT_EQ(facts.carries_agent, c.second);
        EXPECT_TRUE(RecordedReports::messages.empty());
    }
}

TEST(UnpackPayload, DamagedOrCutArchivesSayDownloadAgain) {
    TempDir dir;
    const std::string content(4000, 'x');
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", {{"bundle.zip", content}}, true));
    std::string bytes = read_file(dir / "payload.zip");
    const std::size_t at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);

    std::string flipped = bytes;
    flipped[at + 2000] = 'y';
    write_file(dir / "flipped.zip", flipped);
    write_file(dir / "cut.zip", bytes.substr(0, bytes.size() - 30));

    // A flipped byte shows only when unpacking; a cut file already when reading its directory.
    RecordedReports::clear();
    PayloadFacts facts;
    ASSERT_EQ(inspect_payload(dir / "flipped.zip", &facts, RecordedReports::sink),
              PayloadResult::unpacked);
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    EXPECT_EQ(unpack_payload(dir / "flipped.zip", facts, dir / "work", "/w", RecordedReports::sink),
              PayloadResult::failed);
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{expected::damaged_payload + std::string("2).") +
                                       expected::download_again});

    RecordedReports::clear();
    EXPECT_EQ(inspect_payload(dir / "cut.zip", &facts, RecordedReports::sink),
              PayloadResult::failed);
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{expected::damaged_payload + std::string("9).") +
                                       expected::download_again});
}

TEST(UnpackPayload, TooLittleRoomIsToldBeforeAnythingIsWritten) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", {{"bundle.zip", "b"}}, true));
    PayloadFacts facts;
    facts.measured = true;
    facts.totals.files = 1;
    facts.totals.bytes = ULLONG_MAX / 2;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    RecordedReports::clear();
    EXPECT_EQ(unpack_payload(dir / "payload.zip", facts, dir / "work", "/the/place",
                             RecordedReports::sink),
              PayloadResult::failed);
    ASSERT_EQ(RecordedReports::messages.size(), 1u);
    const std::string& text = RecordedReports::messages[0].first;
    EXPECT_EQ(text.rfind("Error: Not enough free space in /the/place to unpack the installer: "
                         "9223372036855 MB needed, ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" MB free.\nFree some space there, or set TMPDIR to a directory with "
                        "more room, and run the installer again."),
              std::string::npos)
        << text;
    EXPECT_TRUE(is_empty_directory(dir / "work"));
}

/// As nobody: unpacks dir/payload.zip into the root-owned dir/locked; 0 when
/// that fails with the one message that names the directory and the cause.
int unpack_into_locked_directory(void* dir_path) {
    const std::string dir = *static_cast<const std::string*>(dir_path);
    RecordedReports::clear();
    PayloadFacts facts;
    if (inspect_payload(dir + "/payload.zip", &facts, RecordedReports::sink) !=
            PayloadResult::unpacked ||
        unpack_payload(dir + "/payload.zip", facts, dir + "/locked", dir, RecordedReports::sink) !=
            PayloadResult::failed) {
        return 1;
    }
    const std::vector<std::string> expected = {
        "Error: The installer cannot write to " + dir +
        "/locked to unpack itself (Permission denied).\nRun it where it can write, or as a user "
        "who may write there."};
    return RecordedReports::texts() == expected ? 0 : 2;
}

TEST(UnpackPayload, ADirectoryItMayNotWriteIsNamedAsSuch) {
    // Not "damaged" nor "no room", which unzip's own exit codes would suggest.
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", {{"bundle.zip", "b"}}, true));
    ASSERT_EQ(chmod((dir / "payload.zip").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    std::string path = dir.path();
    const int result = run_as_nobody(unpack_into_locked_directory, &path);
    if (result == -1) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(is_empty_directory(dir / "locked"));
}

TEST(UnpackPayload, MissingUnzipIsToldWithoutRunningAShell) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", {{"bundle.zip", "b"}}, true));
    ASSERT_EQ(mkdir((dir / "empty-bin").c_str(), 0755), 0);
    write_file(dir / "empty-bin/unzip", "not executable", 0644);
    RecordedReports::clear();
    PayloadFacts facts;
    {
        const ScopedEnv path("PATH", (dir / "empty-bin").c_str());
        EXPECT_EQ(inspect_payload(dir / "payload.zip", &facts, RecordedReports::sink),
                  PayloadResult::failed);
    }
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{
                  "Error: The installer needs the unzip program to unpack itself, and it was not "
                  "found.\nInstall the unzip package, for example with your package manager, and "
                  "run the installer again."});
}

TEST(UnpackPayload, OtherUnzipFailuresGiveTheExitCode) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    write_file(dir / "bin/unzip", "#!/bin/sh\nexit 4\n", 0755);
    RecordedReports::clear();
    PayloadFacts facts;
    {
        const ScopedEnv path("PATH", (dir / "bin").c_str());
        EXPECT_EQ(inspect_payload(dir / "any.zip", &facts, RecordedReports::sink),
                  PayloadResult::failed);
    }
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{"Error: unzip could not unpack the installer (exit code "
                                       "4).\nRun the installer again; if this happens again, "
                                       "download it again."});
}

}  // namespace
