#include "agent/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

/// Standard input reads /dev/null for one scope, so a prompt would see end of
/// input instead of waiting on the terminal.
class StdinFromNull {
  public:
    StdinFromNull() : saved_(dup(STDIN_FILENO)) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        close(null_fd);
    }
    ~StdinFromNull() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    StdinFromNull(const StdinFromNull&) = delete;
    StdinFromNull& operator=(const StdinFromNull&) = delete;

  private:
    int saved_;
};

/// Unpacks with the unzip found through `search_path` (the real one when
/// "") while keeping unzip's own complaints out of the test log.
bool unpack_quietly(const std::string& archive, const std::string& destination,
                    const std::string& search_path = "") {
    RecordedReports::clear();
    StdinFromNull no_input;
    const CapturedStderr unzip_complaints;
    const ScopedEnv path("PATH", search_path.empty() ? getenv("PATH") : search_path.c_str());
    return unpack_agent_archive(archive, destination, "/place", RecordedReports::sink);
}

/// A directory for PATH that holds one program named unzip running `script`.
std::string path_with_unzip(const TempDir& dir, const std::string& name,
                            const std::string& script) {
    const std::string bin = dir / name;
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/unzip", "#!/bin/sh\n" + script + "\n", 0755);
    return bin;
}

TEST(UnpackAgentArchive, MissingArchiveRunsNothing) {
    TempDir dir;
    // A tool that leaves a trace when it is run at all.
    const std::string marker = dir / "tool-ran";
    const std::string tracing = path_with_unzip(dir, "tracing", "touch " + shell_quote(marker));

    for (const std::string& search_path : {tracing, std::string()}) {
        SCOPED_TRACE(search_path);
        EXPECT_FALSE(unpack_quietly(dir / "absent.zip", dir / "dest", search_path));
        EXPECT_TRUE(RecordedReports::messages.empty());
        EXPECT_FALSE(exists(marker));
        EXPECT_FALSE(exists(dir / "dest"));
    }
}

TEST(UnpackAgentArchive, FailuresAreReportedOnce) {
    TempDir dir;
    write_file(dir / "garbage.zip", "this is not a zip archive\n");
    ASSERT_EQ(mkdir((dir / "folder.zip").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "good.zip", {{"install", "exit 0\n"}}));
    struct FailCase {
        const char* label;
        std::string archive;
        std::string search_path;
        std::string message;
    };
    // A damaged archive is found by its own directory before the tool runs.
    const std::vector<FailCase> cases = {
        {"not a zip", dir / "garbage.zip", "", expected::agent_damaged(9)},
        // Not a regular file: nothing to read a directory from.
        {"directory as archive", dir / "folder.zip", "", expected::agent_unzip_failed},
        {"tool not found", dir / "good.zip", dir / "empty-bin", expected::agent_unzip_failed},
        {"tool fails", dir / "good.zip", path_with_unzip(dir, "failing", "exit 1"),
         expected::agent_unzip_failed},
    };
    ASSERT_EQ(mkdir((dir / "empty-bin").c_str(), 0755), 0);
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(unpack_quietly(c.archive, dir / "dest", c.search_path));
        ASSERT_EQ(RecordedReports::messages.size(), 1u);
        EXPECT_EQ(RecordedReports::messages[0].first, c.message);
        EXPECT_TRUE(RecordedReports::messages[0].second);
    }
}

TEST(UnpackAgentArchive, CreatesAMissingDestination) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(
        make_zip(dir / "agent.zip", {{"install", "echo agent\n"}, {"lib.sh", "x=1\n"}}));
    const std::string destination = dir / "fresh";
    EXPECT_TRUE(unpack_quietly(dir / "agent.zip", destination));
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(destination + "/install"), "echo agent\n");
    EXPECT_EQ(read_file(destination + "/lib.sh"), "x=1\n");
}

TEST(UnpackAgentArchive, OverwritesWithoutAskingAndKeepsOtherFiles) {
    TempDir dir;
    const std::string destination = dir / "agent";
    ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
    write_file(destination + "/install", "old entry\n");
    write_file(destination + "/local.cfg", "mine\n");
    ASSERT_NO_FATAL_FAILURE(
        make_zip(dir / "v1.zip", {{"install", "version 1\n"}, {"only-in-v1", "one\n"}}));
    ASSERT_NO_FATAL_FAILURE(make_zip(dir / "v2.zip", {{"install", "version 2\n"}}));

    EXPECT_TRUE(unpack_quietly(dir / "v1.zip", destination));
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(read_file(destination + "/install"), "version 1\n");

    EXPECT_TRUE(unpack_quietly(dir / "v1.zip", destination));
    EXPECT_TRUE(RecordedReports::messages.empty());

    EXPECT_TRUE(unpack_quietly(dir / "v2.zip", destination));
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
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string parent = dir / name;
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(make_zip(dir / "plain.zip", {{"install", name}}));
        const std::string archive = parent + "/" + name + ".zip";
        ASSERT_EQ(std::rename((dir / "plain.zip").c_str(), archive.c_str()), 0);
        const std::string destination = parent + "/" + name + " dest";

        EXPECT_TRUE(unpack_quietly(archive, destination));
        EXPECT_TRUE(RecordedReports::messages.empty());
        EXPECT_EQ(read_file(destination + "/install"), name);
    }
}

}  // namespace
