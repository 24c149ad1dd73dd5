/*
 * Checks make_directories and ensure_directory by comparing whole directory trees rather than
 * single paths. Each table case builds a fresh temporary directory, takes a snapshot of it, adds
 * the entries the call should create and compares that with the tree found afterwards, so an
 * unexpected entry or a changed mode also fails. Two further tests cover the umask and a parent
 * that may not be written to. The umask and the working directory belong to the whole process, so
 * scoped objects set them for the length of a test or case.
 */
#include "host/directories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

/// Kind ('d' directory, 'f' file, 'l' link) and permission bits of an entry.
using Entry = std::pair<char, unsigned>;
/// Every entry below a directory, by path relative to it; links not followed.
using Tree = std::map<std::string, Entry>;

// Walks depth first and adds each entry under its path relative to root. A directory that can't be
// opened contributes no children, and an entry whose lstat fails is left out; neither is reported.
void collect(const std::string& root, const std::string& relative, Tree& tree) {
    DIR* directory = opendir((root + "/" + relative).c_str());
    if (directory == nullptr) {
        return;
    }
    while (const struct dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        // With lstat a link is recorded as a link, so the walk can't leave root or run in circles
        // through one.
        if (lstat((root + "/" + path).c_str(), &info) != 0) {
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            // The mode of a link is stored as 0, so its permission bits play no part in a
            // comparison.
            tree[path] = {'l', 0};
        } else if (S_ISDIR(info.st_mode)) {
            // The mask drops the file type bits and keeps the permissions together with the set-id
            // and sticky bits.
            tree[path] = {'d', info.st_mode & 07777};
            collect(root, path, tree);
        } else {
            tree[path] = {'f', info.st_mode & 07777};
        }
    }
    closedir(directory);
}

Tree tree_below(const std::string& root) {
    Tree tree;
    collect(root, "", tree);
    return tree;
}

using Function = int (*)(const std::string&, mode_t);

// The two modes differ so that a comparison tells old directories from new ones: one that existed
// must still have 0700 after the call, and one the call made must have 0751.
const mode_t existing_mode = 0700;
const mode_t requested_mode = 0751;

// One call with its starting tree and expected outcome. Parents must come before children in the
// directories list, because each name is made with a single mkdir. Names in created are relative
// to the test's directory even when path is absolute.
struct DirectoryCase {
    const char* name;
    Function function;
    std::vector<std::string> directories;  // made beforehand with existing_mode
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::string path;
    bool absolute;  // path is then taken below the test's directory
    int result;
    std::vector<std::string> created;  // each with requested_mode
};

TEST(DirectoriesTest, CreatesMissingComponentsAndStopsAtNonDirectories) {
    // A result of 0 doesn't mean that the directory exists: a dangling link, an empty path and
    // ensure_directory with a missing parent all expect 0 with nothing created. The cases that
    // expect -1 are those where a regular file, or a link to one, stands where a directory is
    // needed.
    const DirectoryCase cases[] = {
        {"all components exist", make_directories, {"a", "a/b"}, {}, {}, "a/b", false, 0, {}},
        {"all missing", make_directories, {}, {}, {}, "a/b/c", false, 0, {"a", "a/b", "a/b/c"}},
        {"some missing", make_directories, {"a"}, {}, {}, "a/b/c", false, 0, {"a/b", "a/b/c"}},
        {"doubled separator", make_directories, {}, {}, {}, "a//b", false, 0, {"a", "a/b"}},
        {"runs of separators", make_directories, {}, {}, {}, "a///b//", false, 0, {"a", "a/b"}},
        {"absolute with trailing separator",
         make_directories,
         {},
         {},
         {},
         "/x/a/b/",
         true,
         0,
         {"x", "x/a", "x/a/b"}},
        {"absolute, all exist", make_directories, {"x"}, {}, {}, "/x", true, 0, {}},
        {"dot components", make_directories, {}, {}, {}, "./a/./b", false, 0, {"a", "a/b"}},
        {"dot-dot component", make_directories, {"a"}, {}, {}, "a/../b", false, 0, {"b"}},
        {"regular file in the middle",
         make_directories,
         {},
         {"f"},
         {},
         "f/sub/deeper",
         false,
         -1,
         {}},
        {"regular file deeper down",
         make_directories,
         {"a"},
         {"a/f"},
         {},
         "a/f/sub",
         false,
         -1,
         {}},
        {"regular file at the end", make_directories, {"a"}, {"a/f"}, {}, "a/f", false, -1, {}},
        {"regular file at the end, trailing separator",
         make_directories,
         {},
         {"f"},
         {},
         "f/",
         false,
         -1,
         {}},
        {"link to a directory in the middle",
         make_directories,
         {"real"},
         {},
         {{"link", "real"}},
         "link/new/deeper",
         false,
         0,
         {"real/new", "real/new/deeper"}},
        {"link to a directory at the end",
         make_directories,
         {"real"},
         {},
         {{"link", "real"}},
         "link",
         false,
         0,
         {}},
        {"link to a file in the middle",
         make_directories,
         {},
         {"f"},
         {{"link", "f"}},
         "link/new",
         false,
         -1,
         {}},
        {"dangling link in the middle",
         make_directories,
         {},
         {},
         {{"link", "missing"}},
         "link/new",
         false,
         0,
         {}},
        {"empty path", make_directories, {}, {}, {}, "", false, 0, {}},

        {"one existing directory", ensure_directory, {"a"}, {}, {}, "a", false, 0, {}},
        {"one missing directory", ensure_directory, {}, {}, {}, "a", false, 0, {"a"}},
        {"one missing absolute directory",
         ensure_directory,
         {"a"},
         {},
         {},
         "/a/b",
         true,
         0,
         {"a/b"}},
        {"missing parent is not created", ensure_directory, {}, {}, {}, "a/b", false, 0, {}},
        {"regular file", ensure_directory, {}, {"f"}, {}, "f", false, -1, {}},
        {"link to a directory",
         ensure_directory,
         {"real"},
         {},
         {{"link", "real"}},
         "link",
         false,
         0,
         {}},
        {"link to a file", ensure_directory, {}, {"f"}, {{"link", "f"}}, "link", false, -1, {}},
        {"dangling link", ensure_directory, {}, {}, {{"link", "missing"}}, "link", false, 0, {}},
        {"empty path, one directory", ensure_directory, {}, {}, {}, "", false, 0, {}},
    };
    // Keeps the inherited umask out of the expected modes. A mask of 077, for instance, would turn
    // 0751 into 0700, which is existing_mode.
    const ScopedUmask no_mask(0);
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        ASSERT_FALSE(directory.path().empty());
        // Relative case paths resolve against this directory. Being declared after the TempDir,
        // this object is destroyed before it.
        const ScopedWorkingDirectory inside(directory.path());
        ASSERT_TRUE(inside.changed());
        for (const std::string& name : c.directories) {
            ASSERT_EQ(mkdir((directory / name).c_str(), existing_mode), 0) << name;
        }
        for (const std::string& name : c.files) {
            write_file(directory / name, "content");
        }
        for (const auto& link : c.links) {
            // The target is stored as written and resolved from the directory that holds the link,
            // so "real" finds its sibling and "missing" leaves the link dangling.
            ASSERT_EQ(symlink(link.second.c_str(), (directory / link.first).c_str()), 0);
        }
        // Taken after the setup and before the call, so what was there must come out unchanged.
        // For "some missing" the snapshot holds a with 0700, and the loop adds a/b and a/b/c with
        // 0751.
        Tree expected = tree_below(directory.path());
        for (const std::string& name : c.created) {
            expected[name] = {'d', requested_mode};
        }

        errno = 0;
        const std::string path = c.absolute ? directory.path() + c.path : c.path;
        const int result = c.function(path, requested_mode);
        // Copied at once, because the checks and string building that follow may change errno.
        const int error = errno;

        EXPECT_EQ(result, c.result) << path;
        // errno has a defined meaning only after a failure, so a successful call may leave any
        // value there.
        if (c.result == -1) {
            EXPECT_EQ(error, ENOTDIR);
        }
        EXPECT_EQ(tree_below(directory.path()), expected);
    }
}

TEST(DirectoriesTest, ModeIsLessTheUmask) {
    TempDir directory;
    // 0777 without the bits of 027 is 0750. The test expects that for the intermediate directory a
    // as well as for the last one.
    const ScopedUmask mask(027);
    ASSERT_EQ(make_directories(directory / "a/b", 0777), 0);
    EXPECT_EQ(tree_below(directory.path()), (Tree{{"a", {'d', 0750}}, {"a/b", {'d', 0750}}}));
}

// Carries both paths through the single void* argument that create_below_locked_parent takes.
struct LockedPaths {
    std::string nested;
    std::string single;
};

/// Runs as "nobody": exit code 0 when both calls report success, 1 or 2 when
/// one of them does not, 3 when the parent turned out to be writable.
int create_below_locked_parent(void* argument) {
    const LockedPaths& paths = *static_cast<const LockedPaths*>(argument);
    // Cuts the last component off, so ".../locked/single" gives ".../locked", the directory both
    // calls would have to write into.
    const std::string parent = paths.single.substr(0, paths.single.rfind('/'));
    // A writable parent would mean the calls never meet a refusal, so that case gets a code of its
    // own instead of passing for a result of theirs.
    if (access(parent.c_str(), W_OK) == 0) {
        return 3;
    }
    if (make_directories(paths.nested, 0755) != 0) {
        return 1;
    }
    return ensure_directory(paths.single, 0755) == 0 ? 0 : 2;
}

TEST(DirectoriesTest, ParentWithoutWritePermissionIsNotAnErrorHere) {
    TempDir directory;
    ASSERT_FALSE(directory.path().empty());
    // "nobody" may enter the test's directory and the locked parent, but write
    // into neither.
    ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
    const std::string locked = directory / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask, while chmod sets exactly 0755. Under a umask of 077
    // the directory would otherwise be 0700 and "nobody" couldn't even enter it.
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    LockedPaths paths{locked + "/new/deeper", locked + "/single"};

    const int outcome = run_as_nobody(create_below_locked_parent, &paths);
    // These two outcomes are taken as a failure to switch users and skip the test; 1, 2 and 3 come
    // from create_below_locked_parent and fail it below.
    if (outcome == -1 || outcome == 125) {
        GTEST_SKIP() << "cannot drop privileges to the user nobody here";
    }
    EXPECT_EQ(outcome, 0);
    // Both calls reported success, yet nothing may have been created: a refused mkdir is left for
    // a later step to notice.
    EXPECT_EQ(tree_below(locked), Tree{});
}

}  // namespace
