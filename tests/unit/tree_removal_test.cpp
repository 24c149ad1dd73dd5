#include "host/tree_removal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

/// The test directory, opened for remove_tree().
class OpenDirectory {
  public:
    explicit OpenDirectory(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~OpenDirectory() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

struct RemovalCase {
    const char* name;
    std::vector<std::string> directories;
    std::vector<std::string> files;
    std::string target;
    std::vector<std::string> kept;
};

TEST(RemoveTreeTest, RemovesExactlyTheNamedFileOrTree) {
    const RemovalCase cases[] = {
        {"file", {}, {"file", "file2"}, "file", {"file2"}},
        {"empty directory", {"dir"}, {}, "dir", {}},
        {"directory tree",
         {"tree", "tree/a", "tree/a/b", "tree/c"},
         {"tree/f", "tree/a/b/g", "tree/c/.hidden"},
         "tree",
         {}},
        {"name that a shell would cut, expand or run",
         {"dir", "dir name $QZ_NOT_SET 'q' \"d\"\nend", "dir name $QZ_NOT_SET 'q' \"d\"\nend/sub"},
         {"dir/kept", "name", "end", "dir name $QZ_NOT_SET 'q' \"d\"\nend/sub/f"},
         "dir name $QZ_NOT_SET 'q' \"d\"\nend",
         {"dir", "dir/kept", "name", "end"}},
        {"name that a glob would widen",
         {"g*", "ga"},
         {"ga/kept", "gb"},
         "g*",
         {"ga", "ga/kept", "gb"}},
        {"name beginning with a dash", {}, {"-rf", "x"}, "-rf", {"x"}},
        {"missing name", {}, {"x"}, "missing", {"x"}},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        for (const std::string& name : c.directories) {
            ASSERT_EQ(mkdir((directory / name).c_str(), 0755), 0) << name;
        }
        for (const std::string& name : c.files) {
            write_file(directory / name, "content");
        }
        const OpenDirectory parent(directory.path());
        EXPECT_TRUE(remove_tree(parent.fd(), c.target));
        EXPECT_FALSE(exists(directory / c.target));
        for (const std::string& name : c.kept) {
            EXPECT_TRUE(exists(directory / name)) << name;
        }
    }
}

TEST(RemoveTreeTest, LinksAreRemovedAndNeverFollowed) {
    // Links at the top and inside the tree lead to a directory outside it,
    // whose content must survive; a dangling link goes as any entry does.
    TempDir directory;
    ASSERT_EQ(mkdir((directory / "outside").c_str(), 0755), 0);
    write_file(directory / "outside/file", "content");
    ASSERT_EQ(mkdir((directory / "tree").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../outside", (directory / "tree/link").c_str()), 0);
    ASSERT_EQ(symlink(directory.path().c_str(), (directory / "tree/up").c_str()), 0);
    ASSERT_EQ(symlink("outside", (directory / "top-link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (directory / "dangling").c_str()), 0);
    const OpenDirectory parent(directory.path());
    for (const char* name : {"tree", "top-link", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(remove_tree(parent.fd(), name));
        EXPECT_FALSE(exists(directory / name));
    }
    EXPECT_EQ(read_file(directory / "outside/file"), "content");
}

TEST(RemoveTreeTest, ATreeDeeperThanTheDescriptorLimitGoesWhole) {
    TempDir directory;
    std::string path = directory / "deep";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    const int depth = 300;
    const OpenDirectory parent(directory.path());
    for (int i = 0; i < depth; ++i) {
        path += "/d";
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << i;
        write_file(path + "/f", "content");
    }
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    few.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const bool removed = remove_tree(parent.fd(), "deep");
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(exists(directory / "deep"));
}

TEST(RemoveTreeTest, RunsNoProgram) {
    // A PATH holding only a recording rm shows whether a removal ran one.
    TempDir directory;
    const std::string bin = directory / "bin";
    const std::string record = directory / "rm-calls";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write_file(bin + "/rm", "#!/bin/sh\nprintf 'called\\n' >> " + shell_quote(record) + "\n", 0755);
    ASSERT_EQ(mkdir((directory / "tree").c_str(), 0755), 0);
    write_file(directory / "tree/file", "content");
    const OpenDirectory parent(directory.path());
    {
        const ScopedEnv path("PATH", bin.c_str());
        EXPECT_TRUE(remove_tree(parent.fd(), "tree"));
    }
    EXPECT_FALSE(exists(directory / "tree"));
    EXPECT_EQ(read_file(record), "");
}

}  // namespace
