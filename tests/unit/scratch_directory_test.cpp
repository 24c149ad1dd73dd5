/*
 * Creates ScratchDirectory objects under various TMPDIR values and umasks, and checks where the
 * directory is made, how private it is and that it disappears with its owner. Since removal
 * happens in the destructor, several tests keep the object in an inner block and the path outside
 * it, then look at the file system after the block. The choice of parent is tested both through
 * the object and directly through usable_scratch_parent(), whose empty result means the place is
 * refused.
 */
#include "host/scratch_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.h"

namespace {

static_assert(!std::is_copy_constructible<ScratchDirectory>::value,
              "a copy would remove the directory twice");
static_assert(!std::is_copy_assignable<ScratchDirectory>::value,
              "an assignment would leave one directory without an owner");

// Uses lstat() so that a symbolic link to a directory doesn't count as one.
bool is_directory(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(ScratchDirectoryTest, IsAFreshPrivateDirectoryUnderTmpWhateverTheUmask) {
    const ScopedEnv no_tmpdir("TMPDIR", nullptr);
    const std::regex expected_name("/tmp/qz[A-Za-z0-9]{6}");
    // The mode has to be 0700 under all three masks. A directory made with 0777 would end up as
    // 0777, 0755 and 0700, so only the last mask would hide the mistake.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const ScopedUmask scoped_mask(mask);
        std::string path;
        {
            const ScratchDirectory scratch;
            path = scratch.path();
            EXPECT_TRUE(std::regex_match(path, expected_name)) << path;
            // Seven characters of "/tmp/qz" plus a six-character suffix.
            EXPECT_EQ(path.size(), 13u);
            struct stat info;
            ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            // The wider mask also takes in the setuid, setgid and sticky bits, so none of them may
            // be set.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(info.st_uid, geteuid());
            // On file systems such as ext4 and tmpfs, a directory has one link for its name and
            // one for its own "." entry, and each subdirectory adds another.
            EXPECT_EQ(info.st_nlink, 2u) << "not empty";
        }
        EXPECT_FALSE(exists(path)) << path;
    }
}

// Both objects live to the end of the test, so the second name is chosen while the first directory
// still exists.
TEST(ScratchDirectoryTest, TwoAtOnceAreDifferentDirectories) {
    const ScratchDirectory first;
    const ScratchDirectory second;
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(is_directory(first.path()));
    EXPECT_TRUE(is_directory(second.path()));
}

TEST(ScratchDirectoryTest, IsMadeInTmpdirWhenItIsUsable) {
    TempDir elsewhere;
    ASSERT_EQ(chmod(elsewhere.path().c_str(), 0700), 0);
    // Trailing slashes are dropped from the parent, so both values must give the same path.
    for (const std::string& value : {elsewhere.path(), elsewhere.path() + "//"}) {
        SCOPED_TRACE(value);
        const ScopedEnv tmpdir("TMPDIR", value.c_str());
        std::string path;
        {
            const ScratchDirectory scratch;
            path = scratch.path();
            EXPECT_EQ(scratch.parent(), elsewhere.path());
            EXPECT_TRUE(std::regex_match(path, std::regex(elsewhere.path() + "/qz[A-Za-z0-9]{6}")))
                << path;
            struct stat info;
            ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        }
        EXPECT_FALSE(exists(path)) << path;
    }
}

TEST(ScratchDirectoryTest, FallsBackToTmpWhenTmpdirIsUnusable) {
    TempDir base;
    // Makes the base itself acceptable, so that a refusal below comes from the entry being tried.
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    write_file(base / "file", "not a directory");
    ASSERT_EQ(mkdir((base / "shared").c_str(), 0777), 0);
    // The umask trims the mode given to mkdir(), for example 0777 to 0755 under 022, so chmod()
    // sets the shared bits for certain.
    ASSERT_EQ(chmod((base / "shared").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((base / "group-shared").c_str(), 0770), 0);
    ASSERT_EQ(chmod((base / "group-shared").c_str(), 0770), 0);
    ASSERT_EQ(mkdir((base / "someone-elses").c_str(), 0700), 0);
    // Giving a directory away normally needs root. Without that right, the two ownership entries
    // below become an empty TMPDIR and the test still runs.
    const bool can_chown = chown((base / "someone-elses").c_str(), 65534, 65534) == 0;
    // Ours, but inside a directory of someone else's, who could swap it.
    ASSERT_EQ(mkdir((base / "under-someone-else").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base / "under-someone-else/ours").c_str(), 0700), 0);
    if (can_chown) {
        ASSERT_EQ(chown((base / "under-someone-else").c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> values = {
        "",
        "relative/dir",
        base / "missing",
        base / "file",
        base / "shared",
        base / "group-shared",
        can_chown ? base / "someone-elses" : std::string(),
        can_chown ? base / "under-someone-else/ours" : std::string()};
    for (const std::string& value : values) {
        SCOPED_TRACE("TMPDIR=" + value);
        const ScopedEnv tmpdir("TMPDIR", value.c_str());
        const ScratchDirectory scratch;
        EXPECT_EQ(scratch.parent(), "/tmp");
        EXPECT_TRUE(std::regex_match(scratch.path(), std::regex("/tmp/qz[A-Za-z0-9]{6}")))
            << scratch.path();
    }
    // Nothing was made in the unusable places.
    for (const char* name :
         {"shared", "group-shared", "someone-elses", "under-someone-else/ours"}) {
        EXPECT_EQ(read_file(base / name), "");
        struct stat info;
        ASSERT_EQ(stat((base / name).c_str(), &info), 0);
        // A scratch directory left inside would raise the count to 3.
        EXPECT_EQ(info.st_nlink, 2u) << name;
    }
}

// A world-writable parent is accepted here because of its sticky bit, which stops other ordinary
// users from renaming or removing entries they don't own. The same mode without that bit is
// refused in the fallback test.
TEST(ScratchDirectoryTest, UsableParentRules) {
    TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base / "sticky").c_str(), 0777), 0);
    ASSERT_EQ(chmod((base / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(symlink((base / "sticky").c_str(), (base / "link").c_str()), 0);
    EXPECT_EQ(usable_scratch_parent(base / "sticky"), base / "sticky");
    EXPECT_EQ(usable_scratch_parent(base / "sticky///"), base / "sticky");
    // A link is resolved: the directory checked is the directory used.
    EXPECT_EQ(usable_scratch_parent(base / "link"), base / "sticky");
    // The root must survive the trimming of trailing slashes, which would otherwise leave an empty
    // string.
    EXPECT_EQ(usable_scratch_parent("/"), "/");
    EXPECT_EQ(usable_scratch_parent("/tmp"), "/tmp");
    EXPECT_EQ(usable_scratch_parent(""), "");
    EXPECT_EQ(usable_scratch_parent("tmp"), "");
}

TEST(ScratchDirectoryTest, ReleaseRemovesEverythingInsideButNothingOutside) {
    TempDir outside;
    write_file(outside / "kept file", "kept");
    ASSERT_EQ(mkdir((outside / "kept directory").c_str(), 0755), 0);
    write_file(outside / "kept directory/inner", "inner");
    std::string path;
    {
        const ScratchDirectory scratch;
        path = scratch.path();
        ASSERT_TRUE(is_directory(path));
        const std::string root = path + "/";
        // Passed unquoted through a shell, many of these names would be split, expanded or taken
        // as options, so removal has to treat them as plain bytes. Parents come before their
        // children, as mkdir() makes one level at a time.
        for (const char* directory : {"sub", "sub/deeper", "with space", "it's", "$QZ_NOT_SET",
                                      "new\nline", "-rf", "locked"}) {
            ASSERT_EQ(mkdir((root + directory).c_str(), 0755), 0) << directory;
        }
        for (const char* file :
             {"plain", "sub/deeper/file", "with space/a b", "it's/\"q\"", "$QZ_NOT_SET/$(touch x)",
              "new\nline/\n", "-rf/-x", "*", "locked/f"}) {
            write_file(root + file, "content");
            ASSERT_TRUE(exists(root + file)) << file;
        }
        // Done after the files are written, since mode 0 keeps an ordinary user from creating
        // locked/f. Release must regain access to this directory before it can empty it.
        ASSERT_EQ(chmod((root + "locked").c_str(), 0), 0);
        // Both links lead outside the scratch directory; release must remove the links themselves
        // and leave their targets alone, which the reads after the block confirm.
        ASSERT_EQ(symlink((outside / "kept file").c_str(), (root + "file link").c_str()), 0);
        ASSERT_EQ(symlink((outside / "kept directory").c_str(), (root + "dir link").c_str()), 0);
    }
    EXPECT_FALSE(exists(path)) << path;
    EXPECT_EQ(read_file(outside / "kept file"), "kept");
    EXPECT_EQ(read_file(outside / "kept directory/inner"), "inner");
}

TEST(ScratchDirectoryTest, DirectoryDeletedBeforeReleaseIsReleasedQuietly) {
    std::string path;
    // Declared before the inner block so that it is still capturing when the destructor runs and
    // finds its directory gone.
    CapturedStderr captured;
    {
        const ScratchDirectory scratch;
        path = scratch.path();
        rmdir(path.c_str());
    }
    const std::string errors = captured.text();
    EXPECT_FALSE(path.empty());
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(errors, "");
}

}  // namespace
