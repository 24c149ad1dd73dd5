/*
 * Takes payload archives through the two steps of unpacking: inspect_payload reads the archive's
 * directory into a PayloadFacts, and unpack_payload then uses those facts to write the members
 * into a directory that the test has made beforehand. Both return a PayloadResult and report
 * through the sink they are given, here a recorder shared by the tests and cleared before the
 * calls under test. The failure cases check the exact message as well as the result, and where it
 * matters also what was left on disk. Cases that need another user or a pending signal run through
 * helpers that turn their findings into an exit code.
 */
#include "payload/payload.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/interrupt.h"
#include "test_support.h"
#include "zip/archive_totals.h"

namespace {

// A link count of two stands for the directory's own name and its ".", so a subdirectory would
// raise it. ls -A also lists names that begin with a dot, and the quoting keeps the path one word
// for the shell.
bool is_empty_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_nlink == 2 &&
           run_shell("test -z \"$(ls -A " + shell_quote(path) + ")\"") == 0;
}

TEST(RoomNeeded, NeededBytesCountOneBlockPerFileAndSaturate) {
    ArchiveTotals totals;
    totals.files = 3;
    totals.bytes = 10000;
    // Three files at one block of 4096 each add 12288 to the 10000 bytes, 22288 in all. With a
    // block size of 0 the files add nothing.
    EXPECT_EQ(bytes_needed(totals, 4096), 10000u + 3 * 4096);
    EXPECT_EQ(bytes_needed(totals, 0), 10000u);
    // Here the sum overflows: only one more byte would fit, and 12288 are to be added. A wrapped
    // result would be small and make a full disk look roomy.
    totals.bytes = ULLONG_MAX - 1;
    EXPECT_EQ(bytes_needed(totals, 4096), ULLONG_MAX);
    // Here the product of files and block size overflows by itself, so checking only the final
    // addition would not be enough.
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
    // From the inspection, "unpacked" means only that the archive passed; no target directory has
    // been named yet.
    ASSERT_EQ(inspect_payload(dir / "payload.zip", &facts, RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_TRUE(facts.file);
    EXPECT_EQ(facts.directory.totals.files, 2u);
    // "the bundle" has 10 bytes and "u\n" has 2.
    EXPECT_EQ(facts.directory.totals.bytes, 12u);
    EXPECT_EQ(facts.carried_agent, "");
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    // The WritePlace supplies the location named in messages, not the target: "/somewhere" differs
    // from the directory the files are written to and read back from.
    EXPECT_EQ(unpack_payload(facts, dir / "work", WritePlace("/somewhere"), RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(dir / "work/bundle.zip"), "the bundle");
    EXPECT_EQ(read_file(dir / "work/installAgentURL.txt"), "u\n");
}

TEST(UnpackPayload, KnowsWhichMemberIsTheCarriedAgent) {
    struct CarriedCase {
        std::vector<std::string> members;
        std::string carried;
    };
    // The case with "_b" before "_a" tells archive order from alphabetical order: the member
    // listed first is chosen.
    const std::vector<CarriedCase> cases = {
        {{"InstallAgent.zip"}, "InstallAgent.zip"},
        {{"InstallAgent_L2031c_tuxamd64.zip"}, "InstallAgent_L2031c_tuxamd64.zip"},
        // The exact name wins, wherever it stands; else the first that counts.
        {{"InstallAgent_L2031c_tuxamd64.zip", "InstallAgent.zip"}, "InstallAgent.zip"},
        {{"InstallAgent_b.zip", "InstallAgent_a.zip"}, "InstallAgent_b.zip"},
        {{"InstallAgent.tar"}, ""},
        {{"OtherAgent.zip"}, ""},
        // Unpacked below the top, where provisioning never looks.
        {{"InstallAgent_d/f.zip"}, ""},
        {{"agent/InstallAgent.zip"}, ""},
    };
    for (const CarriedCase& c : cases) {
        SCOPED_TRACE(c.members.front());
        TempDir dir;
        // An ordinary member comes first in every archive, so the agent has to be found by name
        // and not by position.
        std::vector<ZipMember> members = {{"bundle.zip", "b"}};
        for (const std::string& name : c.members) {
            members.push_back({name, "agent"});
        }
        ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", members, true));
        RecordedReports::clear();
        PayloadFacts facts;
        ASSERT_EQ(inspect_payload(dir / "payload.zip", &facts, RecordedReports::sink),
                  PayloadResult::unpacked);
        EXPECT_EQ(facts.carried_agent, c.carried);
        EXPECT_TRUE(RecordedReports::messages.empty());
    }
}

/// The one message of a damaged payload.
const std::vector<std::string> damaged_lines = {std::string(expected::damaged_payload) +
                                                expected::download_again};

TEST(UnpackPayload, DamagedOrCutArchivesSayDownloadAgain) {
    TempDir dir;
    const std::string content(4000, 'x');
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", {{"bundle.zip", content}}, true));
    std::string bytes = read_file(dir / "payload.zip");
    // The search works only because the archive holds this member uncompressed; the assertion
    // stops the test if that no longer holds.
    const std::size_t at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);

    std::string flipped = bytes;
    // One byte in the middle of the 4000 changes, while the sizes and the directory stay as they
    // were. The member's recorded CRC-32 is what no longer fits, so the inspection passes and the
    // unpacking fails.
    flipped[at + 2000] = 'y';
    write_file(dir / "flipped.zip", flipped);

    // A flipped byte in a member's data shows only when unpacking.
    RecordedReports::clear();
    PayloadFacts facts;
    ASSERT_EQ(inspect_payload(dir / "flipped.zip", &facts, RecordedReports::sink),
              PayloadResult::unpacked);
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    EXPECT_EQ(unpack_payload(facts, dir / "work", WritePlace("/w"), RecordedReports::sink),
              PayloadResult::failed);
    EXPECT_EQ(RecordedReports::texts(), damaged_lines);
}

TEST(UnpackPayload, ACutOrDamagedDirectoryIsToldBeforeAnythingIsUnpacked) {
    // The payload carries stored archives, as an installer's does: cut after
    // one of them, the file ends with that archive's own end record.
    TempDir dir;
    // The two inner archives are complete ZIP files with directories and end records of their own.
    // A search for the last end record in a cut payload can therefore find a valid one that
    // belongs to the wrong archive.
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "bundle.zip", {{"app", std::string(3000, 'a')}}));
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "agent.zip", {{"install", "#!/bin/sh\n"}}));
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip",
                                     {{"bundle.zip", read_file(dir / "bundle.zip")},
                                      {"InstallAgent.zip", read_file(dir / "agent.zip")},
                                      {"installAgentURL.txt", "https://x/a.zip"}},
                                     true));
    const std::string bytes = read_file(dir / "payload.zip");
    const std::string agent = read_file(dir / "agent.zip");
    // The offset just past the agent's last byte. It can be found by searching because the outer
    // archive stores the agent's bytes unchanged.
    const std::size_t agent_end = bytes.find(agent) + agent.size();
    const std::size_t bundle_end =
        bytes.find(read_file(dir / "bundle.zip")) + read_file(dir / "bundle.zip").size();
    std::string wrong_size = bytes;
    // The URL file's compressed size in its central header, now past the end.
    const std::size_t url_entry = bytes.rfind("PK\1\2");
    // The compressed size fills bytes 20 to 23 of the header, lowest byte first. Setting the first
    // and last of them to 0x7f turns 15 into at least 0x7f00007f, about 2.1 GB, far beyond the end
    // of this small file.
    wrong_size[url_entry + 20] = '\x7f';
    wrong_size[url_entry + 23] = '\x7f';
    std::string wrong_signature = bytes;
    // Spoils the signature of the third header, so the end record still promises an entry that
    // cannot be read as one.
    wrong_signature[url_entry] = 'X';

    // The cuts fall on both sides of each inner end record. Taking 30 bytes off the agent removes
    // its whole 22-byte end record, while taking 10 off the complete file leaves 12 of the outer
    // record's 22 bytes.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"inside the bundle", bytes.substr(0, bundle_end - 100)},
        {"right after the bundle", bytes.substr(0, bundle_end)},
        {"inside the agent", bytes.substr(0, agent_end - 30)},
        {"right after the agent", bytes.substr(0, agent_end)},
        {"inside the directory", bytes.substr(0, url_entry + 10)},
        {"inside the end record", bytes.substr(0, bytes.size() - 10)},
        {"a member past the end", wrong_size},
        {"a malformed directory", wrong_signature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        write_file(dir / "cut.zip", c.second);
        RecordedReports::clear();
        PayloadFacts facts;
        EXPECT_EQ(inspect_payload(dir / "cut.zip", &facts, RecordedReports::sink),
                  PayloadResult::failed);
        EXPECT_EQ(RecordedReports::texts(), damaged_lines);
    }
    // The whole file passes and unpacks.
    write_file(dir / "whole.zip", bytes);
    // The same bytes without a cut must pass, which shows that the failures above come from the
    // damage and not from the way the payload was built.
    RecordedReports::clear();
    PayloadFacts facts;
    ASSERT_EQ(inspect_payload(dir / "whole.zip", &facts, RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_EQ(facts.carried_agent, "InstallAgent.zip");
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    EXPECT_EQ(unpack_payload(facts, dir / "work", WritePlace("/w"), RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(dir / "work/InstallAgent.zip"), agent);
    EXPECT_EQ(read_file(dir / "work/installAgentURL.txt"), "https://x/a.zip");
}

TEST(UnpackPayload, AnExecutablesPayloadBeginsWhereItsOwnBytesEnd) {
    // A real executable with a payload adjusted by zip -A, as
    // tools/make-installer builds an installer, and the same cut right after
    // the stored agent archive.
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "agent.zip", {{"install", "#!/bin/sh\n"}}));
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip",
                                     {{"bundle.zip", "b"},
                                      {"InstallAgent.zip", read_file(dir / "agent.zip")},
                                      {"installAgentURL.txt", "https://x/a.zip"}},
                                     true));
    const std::string executable = read_file(QZ_EXECUTABLE_PROBE);
    ASSERT_FALSE(executable.empty());
    write_file(dir / "setup.bin", executable + read_file(dir / "payload.zip"), 0755);
    // zip -A rewrites the offsets in the archive to count the executable in front of it. The file
    // is read back only after this step, so that the cut copy carries the adjusted bytes too.
    ASSERT_EQ(run_program({"zip", "-q", "-A", dir / "setup.bin"}), 0);
    const std::string installer = read_file(dir / "setup.bin");
    const std::string agent = read_file(dir / "agent.zip");
    // Ends the copy right after the stored agent, so its last bytes are the agent's own end
    // record, behind a real executable this time.
    write_file(dir / "cut.bin", installer.substr(0, installer.find(agent) + agent.size()), 0755);

    RecordedReports::clear();
    PayloadFacts facts;
    EXPECT_EQ(inspect_payload(dir / "setup.bin", &facts, RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_EQ(facts.carried_agent, "InstallAgent.zip");
    EXPECT_EQ(facts.directory.totals.files, 3u);
    EXPECT_TRUE(RecordedReports::messages.empty());
    // Read behind the executable's own bytes, through the descriptor opened.
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    EXPECT_EQ(unpack_payload(facts, dir / "work", WritePlace("/w"), RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(dir / "work/InstallAgent.zip"), agent);
    EXPECT_EQ(read_file(dir / "work/bundle.zip"), "b");

    // Fresh facts keep the cut file apart from the one inspected above. The recorder was still
    // empty at the last check, so it needs no clearing to hold just this failure's message.
    PayloadFacts cut_facts;
    EXPECT_EQ(inspect_payload(dir / "cut.bin", &cut_facts, RecordedReports::sink),
              PayloadResult::failed);
    EXPECT_EQ(RecordedReports::texts(), damaged_lines);
}

TEST(UnpackPayload, AFileThatCannotBeOpenedIsNamedAsSuch) {
    // An empty path and a path to nothing get the same message, which speaks of the installer's
    // own file and not of a damaged download.
    for (const std::string& path : {std::string(), std::string("/nonexistent/setup.bin")}) {
        RecordedReports::clear();
        PayloadFacts facts;
        EXPECT_EQ(inspect_payload(path, &facts, RecordedReports::sink), PayloadResult::failed);
        EXPECT_EQ(RecordedReports::texts(),
                  std::vector<std::string>{"Error: The installer cannot find its own file to "
                                           "unpack it (is /proc mounted?)."});
    }
}

TEST(UnpackPayload, TooLittleRoomIsToldBeforeAnythingIsWritten) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", {{"bundle.zip", "b"}}, true));
    RecordedReports::clear();
    PayloadFacts facts;
    ASSERT_EQ(inspect_payload(dir / "payload.zip", &facts, RecordedReports::sink),
              PayloadResult::unpacked);
    // The real totals are replaced after the inspection, so the lack of room does not depend on
    // the machine's disk. Half of the largest value leaves space to add a block without reaching
    // the upper limit.
    facts.directory.totals.files = 1;
    facts.directory.totals.bytes = ULLONG_MAX / 2;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    EXPECT_EQ(unpack_payload(facts, dir / "work", WritePlace("/the/place"), RecordedReports::sink),
              PayloadResult::failed);
    ASSERT_EQ(RecordedReports::messages.size(), 1u);
    const std::string& text = RecordedReports::messages[0].first;
    // rfind with position 0 tests only the beginning of the text. ULLONG_MAX / 2 is about
    // 9223372036854.78 million bytes, shown as 9223372036855 MB. The free amount differs from
    // machine to machine, so only the text on either side of it is compared.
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
    // The untyped pointer must point to a std::string that outlives the call; the test below
    // passes the address of its local path.
    const std::string dir = *static_cast<const std::string*>(dir_path);
    RecordedReports::clear();
    PayloadFacts facts;
    if (inspect_payload(dir + "/payload.zip", &facts, RecordedReports::sink) !=
            PayloadResult::unpacked ||
        unpack_payload(facts, dir + "/locked", WritePlace(dir), RecordedReports::sink) !=
            PayloadResult::failed) {
        // 1 means that the inspection failed or the unpacking did not fail, and 2 below that the
        // message was wrong, so the test's output tells them apart.
        return 1;
    }
    const std::vector<std::string> expected = {
        "Error: The installer cannot write to " + dir +
        "/locked to unpack itself (Permission denied).\nRun it where it can write, or as a user "
        "who may write there."};
    return RecordedReports::texts() == expected ? 0 : 2;
}

TEST(UnpackPayload, ADirectoryItMayNotWriteIsNamedAsSuch) {
    // Not "damaged" nor "no room": said before anything is written.
    TempDir dir;
    // The user nobody must be able to enter the directory and read the payload. With those modes
    // opened, the root-owned "locked" directory is the only obstacle left.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", {{"bundle.zip", "b"}}, true));
    ASSERT_EQ(chmod((dir / "payload.zip").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    std::string path = dir.path();
    const int result = run_as_nobody(unpack_into_locked_directory, &path);
    // -1 means that the switch of user was not possible, which says nothing about the unpacking,
    // so the test is skipped instead of failed.
    if (result == -1) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(is_empty_directory(dir / "locked"));
}

TEST(UnpackPayload, AFileThatCannotBeWrittenSaysWhereAndWhy) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "payload.zip", {{"bundle.zip", "b"}}, true));
    // A directory where the payload's file goes cannot be replaced by it.
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    // The obstacle has the member's name and is not empty. The file inside it must survive, which
    // shows that the unpacking does not clear a directory out of its way.
    ASSERT_EQ(mkdir((dir / "work/bundle.zip").c_str(), 0700), 0);
    write_file(dir / "work/bundle.zip/keep", "kept");
    RecordedReports::clear();
    PayloadFacts facts;
    ASSERT_EQ(inspect_payload(dir / "payload.zip", &facts, RecordedReports::sink),
              PayloadResult::unpacked);
    EXPECT_EQ(unpack_payload(facts, dir / "work", WritePlace("/the/place"), RecordedReports::sink),
              PayloadResult::failed);
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{"Error: The installer could not write its files in "
                                       "/the/place (Is a directory).\nCheck that you may write "
                                       "there, and run the installer again."});
    EXPECT_EQ(read_file(dir / "work/bundle.zip/keep"), "kept");
}

/// In a child process, since a recorded signal stays recorded for the
/// process's life: unpacks dir/payload.zip into dir/work with SIGINT
/// recorded; exit 0 when that ends as interrupted, with no message and not
/// every member written.
int unpack_interrupted(const std::string& dir) {
    // Whatever the test runner was started with (a background job ignores
    // SIGINT), so that catch_interrupts() takes it.
    signal(SIGINT, SIG_DFL);
    // The handler has to be in place before the raise below, or the default action would end the
    // child.
    catch_interrupts();
    RecordedReports::clear();
    PayloadFacts facts;
    if (inspect_payload(dir + "/payload.zip", &facts, RecordedReports::sink) !=
        PayloadResult::unpacked) {
        return 1;
    }
    // raise() returns only after the handler has run, so the interrupt is already recorded when
    // unpacking starts. Coming after the inspection, it cannot affect that step.
    raise(SIGINT);
    if (unpack_payload(facts, dir + "/work", WritePlace("/w"), RecordedReports::sink) !=
        PayloadResult::interrupted) {
        return 2;
    }
    if (!RecordedReports::messages.empty()) {
        return 3;
    }
    // The URL file is the last member; finding it would mean that the unpacking ran on to the end
    // despite the interrupt. The codes 1 to 4 name the step that went wrong.
    return exists(dir + "/work/installAgentURL.txt") ? 4 : 0;
}

TEST(UnpackPayload, AnInterruptEndsTheUnpackAndIsLeftToTheCaller) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_zip(
        dir / "payload.zip", {{"bundle.zip", "the bundle"}, {"installAgentURL.txt", "u\n"}}, true));
    // The parent makes the target directory, so the child's exit code reflects only the inspection
    // and the interrupted unpacking.
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    EXPECT_EQ(run_in_child(unpack_interrupted, dir.path()), 0);
}

}  // namespace
