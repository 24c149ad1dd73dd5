/*
 * Checks the rules by which a directory is accepted or refused, first on made-up stat records and
 * then on real trees in temporary directories. The opening functions give an optional result
 * holding a descriptor and a resolved path; on refusal they fill a Distrust, which describe()
 * turns into text. Modes with group write bits are set by chmod() after mkdir(), and cases that
 * need a second owner run only as root.
 */
#include "host/trusted_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const uid_t nobody = 65534;

// Fields other than type, permissions and owner stay zero, so the records differ only in what the
// rules look at.
struct stat directory_info(mode_t mode, uid_t owner) {
    struct stat info = {};
    info.st_mode = S_IFDIR | mode;
    info.st_uid = owner;
    return info;
}

TEST(IsTrustedDirectory, OwnerAndWhoMayWrite) {
    struct Case {
        const char* label;
        struct stat info;
        bool trusted;
    };
    const uid_t me = geteuid();
    // Differs from both the caller and root: a run as 65534 falls back to uid 1, and other runs,
    // root's included, use 65534.
    const uid_t other = me == nobody ? 1 : nobody;
    struct stat file = directory_info(0700, me);
    // The mode is replaced as a whole because type bits are not independent flags: S_IFREG
    // (0100000) or-ed onto S_IFDIR (0040000) would read as a socket (0140000).
    file.st_mode = S_IFREG | 0700;
    struct stat link = directory_info(0777, me);
    link.st_mode = S_IFLNK | 0777;
    // The sticky bit makes up for write bits, so 01777 passes where 0777 fails: it leaves renaming
    // and deleting an entry to the owner of the entry or of the directory, and to root. It does
    // not help when the directory belongs to another user, who keeps that power.
    const std::vector<Case> cases = {
        {"ours, private", directory_info(0700, me), true},
        {"ours, readable by all", directory_info(0755, me), true},
        {"root's", directory_info(0755, 0), true},
        {"group-writable", directory_info(0775, me), false},
        {"writable by all", directory_info(0777, me), false},
        {"root's sticky, writable by all", directory_info(01777, 0), true},
        {"ours sticky, group-writable", directory_info(01770, me), true},
        {"another user's", directory_info(0700, other), false},
        {"another user's sticky", directory_info(01777, other), false},
        {"a file", file, false},
        {"a link", link, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_trusted_directory(c.info), c.trusted);
    }
}

TEST(OpenTrustedDirectory, ResolvesThePathAndChecksEveryLevel) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0700), 0);
    ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
    const auto through_link = open_trusted_directory(dir / "link/./b/");
    ASSERT_TRUE(through_link.has_value());
    // The link, the dot and the trailing slash are all gone from the path. The comparison needs
    // the temporary directory's own path to be free of links.
    EXPECT_EQ(through_link->path(), dir / "a/b");
    struct stat by_fd, by_path;
    ASSERT_EQ(fstat(through_link->fd(), &by_fd), 0);
    ASSERT_EQ(stat((dir / "a/b").c_str(), &by_path), 0);
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
    EXPECT_EQ(open_trusted_directory("/")->path(), "/");

    EXPECT_FALSE(open_trusted_directory(dir / "missing"));
    write_file(dir / "file", "");
    EXPECT_FALSE(open_trusted_directory(dir / "file"));
    // The directory b stays at 0700, so only its parent can cause the refusal. The sticky bit
    // added to the parent below lifts it again.
    ASSERT_EQ(chmod((dir / "a").c_str(), 0777), 0);
    EXPECT_FALSE(open_trusted_directory(dir / "a/b"));
    ASSERT_EQ(chmod((dir / "a").c_str(), 01777), 0);
    EXPECT_TRUE(open_trusted_directory(dir / "a/b"));
}

TEST(OpenTrustedDescendant, CreatesMissingLevelsOneAtATime) {
    // With an empty umask, nothing but the code under test keeps the group and other bits off the
    // new levels.
    ScopedUmask umask(0);
    TempDir dir;
    const auto base = open_trusted_directory(dir.path());
    ASSERT_TRUE(base.has_value());
    const auto made = open_trusted_descendant(*base, "x//y/z/", 0700);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->path(), dir / "x/y/z");
    for (const char* level : {"x", "x/y", "x/y/z"}) {
        struct stat info;
        ASSERT_EQ(lstat((dir / level).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << level;
    }
    EXPECT_EQ(open_trusted_descendant(*base, "", 0700)->path(), dir.path());
    // Mode 0 opens without creating.
    EXPECT_FALSE(open_trusted_descendant(*base, "new", 0));
    EXPECT_FALSE(exists(dir / "new"));
    // A dot component is refused here even where it would lead back to an existing level, as
    // x/../x does, while open_trusted_directory() resolves one.
    for (const char* bad : {"..", "x/../x", "."}) {
        EXPECT_FALSE(open_trusted_descendant(*base, bad, 0700)) << bad;
    }
}

TEST(OpenTrustedChild, RefusesLinksAndOthersDirectories) {
    TempDir dir;
    TempDir elsewhere;
    const auto base = open_trusted_directory(dir.path());
    ASSERT_TRUE(base.has_value());
    // The target is a private directory of the caller's, so it is the link itself that is refused.
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(open_trusted_child(*base, "link", 0700));
    EXPECT_FALSE(exists(elsewhere / "x"));
    // The mode passed below asks for creation, which must not happen through the link at its
    // missing target.
    ASSERT_EQ(symlink((dir / "missing-target").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_FALSE(open_trusted_child(*base, "dangling", 0700));
    EXPECT_FALSE(exists(dir / "missing-target"));
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0700), 0);
    // A separate chmod() is needed because mkdir() applies the umask: 0770 under 022 would become
    // 0750 and pass.
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0770), 0);
    // The mode argument does not repair a directory that already exists; its own bits decide.
    EXPECT_FALSE(open_trusted_child(*base, "shared", 0700));
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((dir / "theirs").c_str(), 0700), 0);
        ASSERT_EQ(chown((dir / "theirs").c_str(), nobody, nobody), 0);
        EXPECT_FALSE(open_trusted_child(*base, "theirs", 0700));
    }
}

TEST(OpenTrustedDirectory, SaysWhichRuleRefusedWhichLevel) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0775), 0);
    ASSERT_EQ(mkdir((dir / "shared/mine").c_str(), 0700), 0);
    write_file(dir / "file", "");
    ASSERT_EQ(mkdir((dir / "theirs").c_str(), 0700), 0);
    const bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown((dir / "theirs").c_str(), nobody, nobody), 0);
    }
    struct Case {
        const char* label;
        std::string path;
        Distrust::Rule rule;
        std::string text;
    };
    // Each text names the level that broke the rule, not the path asked for: opening shared/mine
    // blames shared.
    std::vector<Case> cases = {
        {"missing", dir / "missing", Distrust::Rule::missing, dir / "missing" + " does not exist"},
        {"a file", dir / "file", Distrust::Rule::not_directory,
         dir / "file" + " is not a directory"},
        {"a shared parent", dir / "shared/mine", Distrust::Rule::writable,
         dir / "shared" + " is writable by others"},
    };
    if (as_root) {
        cases.push_back({"another user's", dir / "theirs", Distrust::Rule::owner,
                         dir / "theirs" + " is owned by another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Distrust why;
        EXPECT_FALSE(open_trusted_directory(c.path, &why));
        EXPECT_EQ(why.rule, c.rule);
        EXPECT_EQ(describe(why, "it"), c.text);
    }
    // This text uses the caller's word "it" for the path, whereas the cases above name the refused
    // level.
    Distrust relative{Distrust::Rule::not_absolute, "", 0};
    EXPECT_EQ(describe(relative, "it"), "it is not an absolute path");
    EXPECT_EQ(describe(Distrust{}, "it"), "");
}

TEST(OpenTrustedChild, SaysALinkIsALink) {
    TempDir dir;
    TempDir elsewhere;
    const auto base = open_trusted_directory(dir.path());
    ASSERT_TRUE(base.has_value());
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "link").c_str()), 0);
    Distrust why;
    EXPECT_FALSE(open_trusted_child(*base, "link", 0700, &why));
    EXPECT_EQ(why.rule, Distrust::Rule::link);
    // The text names the link and not the directory it points to.
    EXPECT_EQ(describe(why, "it"), dir / "link" + " is a symbolic link");
}

}  // namespace
