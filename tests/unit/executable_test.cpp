/*
 * Checks what a program learns about its own location, first in the test process and then in a
 * probe started under other names. A probe run goes through a file: run_probe forks, the child
 * executes the probe with a record path, and the parent waits, reads the record and splits it into
 * path and directory. Tests place the probe through symbolic links, or with place_binary_at when
 * the new name itself must be reported. A last group measures where the probe's ELF image ends
 * with and without bytes behind it.
 */
#include "host/executable.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "test_support.h"

namespace {

// The helper program (tests/unit/executable_probe.cpp) that these tests start
// under other names; it records where it found itself.
const char probe_program[] = QZ_EXECUTABLE_PROBE;

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    // A path that can't be resolved gives an empty string, which callers can tell from a real
    // result because realpath returns absolute paths.
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

/// What the probe, started as `program`, found out about itself.
struct Location {
    // The raw status from waitpid, not an exit code: 0 means a normal exit with code 0, while a
    // child leaving with 127 gives 127 * 256 = 32512. It stays -1 when fork fails.
    int status = -1;
    std::string path;
    std::string directory;
};

Location run_probe(const std::string& program, const TempDir& scratch) {
    const std::string record = scratch / "probe-record";
    // Runs that share a scratch directory use the same record file, so a probe that never starts
    // would otherwise be credited with the previous run's answer.
    std::remove(record.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    Location location;
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0) {
            // _exit ends the child without running the exit handlers or flushing the stdio buffers
            // it inherited from the test process. 120 means the output couldn't be redirected, and
            // 127 below that execl failed.
            _exit(120);
        }
        execl(program.c_str(), program.c_str(), record.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0) {
        return location;
    }
    waitpid(child, &location.status, 0);
    const std::string content = read_file(record);
    // A path can't contain a NUL, so the first one is the boundary between the two fields. Without
    // one, both strings stay empty.
    const std::string::size_type nul = content.find('\0');
    if (nul != std::string::npos) {
        location.path = content.substr(0, nul);
        location.directory = content.substr(nul + 1);
    }
    return location;
}

/// Puts the probe at `path` as a file of its own (a hard link, or a copy
/// across file systems), so that the kernel reports `path` as its name.
bool place_binary_at(const std::string& path) {
    const std::string self = real_path(probe_program);
    if (link(self.c_str(), path.c_str()) == 0) {
        return true;
    }
    write_file(path, read_file(self), 0755);
    struct stat info;
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

TEST(ExecutableTest, PathIsTheResolvedAbsolutePathOfThisProcess) {
    const std::string path = executable_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(path, real_path("/proc/self/exe"));
    struct stat by_path, by_proc;
    ASSERT_EQ(stat(path.c_str(), &by_path), 0);
    ASSERT_EQ(stat("/proc/self/exe", &by_proc), 0);
    // Device and inode together identify a file, so this shows that the path leads to the running
    // binary and not just to one with a plausible name.
    EXPECT_EQ(by_path.st_dev, by_proc.st_dev);
    EXPECT_EQ(by_path.st_ino, by_proc.st_ino);
}

TEST(ExecutableTest, DirectoryIsThePathWithoutItsLastComponent) {
    const std::string path = executable_path();
    const std::string directory = executable_directory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory, path.substr(0, path.rfind('/')));
    EXPECT_NE(directory.back(), '/');
    // Resolving the directory again must change nothing, which shows that it holds no links or dot
    // components.
    EXPECT_EQ(directory, real_path(directory));
    struct stat info;
    ASSERT_EQ(stat(directory.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(ExecutableTest, StartedThroughSymbolicLinksReportsTheTarget) {
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string self = real_path(probe_program);
    ASSERT_FALSE(self.empty()) << probe_program;
    const std::string self_directory = self.substr(0, self.rfind('/'));
    ASSERT_EQ(symlink(self.c_str(), (scratch / "link").c_str()), 0);
    // The target is relative and resolved inside scratch, which gives a chain of two links to
    // follow.
    ASSERT_EQ(symlink("link", (scratch / "link to link").c_str()), 0);
    ASSERT_EQ(symlink(self_directory.c_str(), (scratch / "directory link").c_str()), 0);
    const std::string file_name = self.substr(self.rfind('/') + 1);
    // The third name has its link in the directory part instead of the last component. All three
    // must resolve to the same file.
    for (const std::string& program : {scratch / "link", scratch / "link to link",
                                       scratch / "directory link" + "/" + file_name}) {
        SCOPED_TRACE(program);
        const Location location = run_probe(program, scratch);
        EXPECT_EQ(location.status, 0);
        EXPECT_EQ(location.path, self);
        EXPECT_EQ(location.directory, self_directory);
    }
}

TEST(ExecutableTest, OnlySlashSeparatesComponents) {
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    // Has to exist before the loop, because the last case places its program inside it.
    ASSERT_EQ(mkdir((scratch / "d\\e").c_str(), 0755), 0);
    struct Case {
        std::string program;
        std::string directory;
    };
    // The doubled backslashes are C++ escapes: the first file is named a\b. If a backslash counted
    // as a separator, the directory would come out as scratch plus "/a" rather than scratch
    // itself.
    const Case cases[] = {
        {scratch / "a\\b", scratch.path()},
        {scratch / "trailing\\", scratch.path()},
        {scratch / "\\", scratch.path()},
        {scratch / "name with space", scratch.path()},
        {scratch / "d\\e/program", scratch / "d\\e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ASSERT_TRUE(place_binary_at(c.program));
        const Location location = run_probe(c.program, scratch);
        EXPECT_EQ(location.status, 0);
        // The kernel reports a resolved path, so this comparison needs the scratch path itself to
        // be free of symbolic links.
        EXPECT_EQ(location.path, c.program);
        EXPECT_EQ(location.directory, c.directory);
    }
}

/// Removes one file when the scope ends.
class RemovedAtExit {
  public:
    explicit RemovedAtExit(std::string path) : path_(std::move(path)) {}
    ~RemovedAtExit() { unlink(path_.c_str()); }
    // A copy would unlink the same path a second time, possibly after something else had taken the
    // name.
    RemovedAtExit(const RemovedAtExit&) = delete;
    RemovedAtExit& operator=(const RemovedAtExit&) = delete;

  private:
    std::string path_;
};

TEST(ExecutableTest, DirectoryIsEmptyDirectlyUnderTheRoot) {
    char name[] = "/qzexe.XXXXXX";
    const int descriptor = mkstemp(name);
    // Creating a file in the root directory usually takes privileges, so a refusal skips the test
    // instead of failing it.
    if (descriptor < 0) {
        GTEST_SKIP() << "cannot create a file directly under /";
    }
    close(descriptor);
    // Set up before the assertions below, so that the file in the root directory is removed even
    // if one of them ends the test early.
    const RemovedAtExit remove_program(name);
    // mkstemp only reserved the name; the binary takes its place.
    ASSERT_EQ(unlink(name), 0);
    ASSERT_TRUE(place_binary_at(name));
    TempDir scratch;
    const Location location = run_probe(name, scratch);
    EXPECT_EQ(location.status, 0);
    EXPECT_EQ(location.path, name);
    // The only slash in "/qzexe..." is at position 0, so cutting there leaves an empty string, not
    // "/".
    EXPECT_EQ(location.directory, "");
}

}  // namespace

namespace {

std::uint64_t image_end_of(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const std::uint64_t end = elf_image_end(fd);
    close(fd);
    return end;
}

TEST(ElfImageEnd, IsWhereTheExecutablesOwnBytesEndWhateverFollows) {
    TempDir dir;
    const std::string executable = read_file(probe_program);
    ASSERT_FALSE(executable.empty());
    // Without a payload the image ends exactly at the end of the file, which gives the baseline
    // for the next check.
    EXPECT_EQ(image_end_of(probe_program), executable.size());
    write_file(dir / "with-payload", executable + "PK\3\4 and more", 0755);
    EXPECT_EQ(image_end_of(dir / "with-payload"), executable.size());
    // Not an ELF file of ours: no image at all.
    write_file(dir / "text", "#!/bin/sh\nexit 0\n" + std::string(100, ' '));
    EXPECT_EQ(image_end_of(dir / "text"), 0u);
    // The identification bytes are valid but the file stops after six, long before a full header.
    // An octal escape takes at most three digits, so E can follow \177 directly.
    write_file(dir / "short", "\177ELF\2\1");
    EXPECT_EQ(image_end_of(dir / "short"), 0u);
    // A complete, real executable with one byte changed, so that the byte order alone decides the
    // result.
    std::string big_endian = executable;
    big_endian[5] = 2;
    write_file(dir / "big-endian", big_endian);
    EXPECT_EQ(image_end_of(dir / "big-endian"), 0u);
}

}  // namespace
