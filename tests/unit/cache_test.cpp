/*
 * Checks where the agent cache lives, when it may be used, and when it holds a complete agent.
 * HOME steers all of it: home_base_directory picks the base, and open_agent_cache creates and
 * opens the levels below it or returns nothing. holds_complete_agent then looks at
 * installagent/install inside the opened cache. The tests therefore set HOME through ScopedEnv
 * before opening a cache, and build good and bad layouts in temporary directories.
 */
#include "agent/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char relative_root[] = ".veltra/app_installer_cache/L2031c/tuxamd64";

TEST(HomeBaseDirectory, FollowsHome) {
    // An unset and an empty HOME both fall back to /tmp. Other values come back unchanged, with a
    // trailing slash kept and even a relative one passed on; refusing that is left to
    // open_agent_cache.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"/home/ann", "/home/ann"},
        {"/home/ann/", "/home/ann/"},
        {"/", "/"},
        {nullptr, "/tmp"},
        {"", "/tmp"},
        {"x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first == nullptr ? "(unset)" : c.first);
        ScopedEnv home("HOME", c.first);
        EXPECT_EQ(home_base_directory(), c.second);
    }
}

TEST(OpenAgentCache, CreatesTheLevelsBelowHomePrivately) {
    // With no umask the modes seen below are those the code asked for. Under a umask of 077, for
    // example, a level created with 0777 would also end up as 0700 and hide the mistake.
    ScopedUmask umask(0);
    TempDir home_dir;
    // HOME ends in a slash here, yet the path expected below is the one built from the directory
    // without it.
    ScopedEnv home("HOME", (home_dir.path() + "/").c_str());
    const auto cache = open_agent_cache();
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->path(), home_dir / relative_root);
    std::string level = home_dir.path();
    for (const char* name : {".veltra", "app_installer_cache", "L2031c", "tuxamd64"}) {
        level += std::string("/") + name;
        struct stat info;
        ASSERT_EQ(lstat(level.c_str(), &info), 0) << level;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << level;
    }
    // Opened again, the same directory.
    EXPECT_EQ(open_agent_cache()->path(), cache->path());
}

TEST(OpenAgentCache, NoCacheWhereOthersCouldPlantOne) {
    enum class Setup { relative, missing, link_in_cache, group_writable, other_owner, file_level };
    struct Case {
        const char* label;
        Setup setup;
    };
    const std::vector<Case> cases = {
        {"relative HOME", Setup::relative},
        {"missing HOME is not created", Setup::missing},
        {".veltra is a link", Setup::link_in_cache},
        {"group-writable home", Setup::group_writable},
        {"home owned by another user", Setup::other_owner},
        {"a level is a file", Setup::file_level},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string home_path = dir / "home";
        // Each case starts from an ordinary home that its owner alone can write, and then spoils
        // one thing.
        ASSERT_EQ(mkdir(home_path.c_str(), 0755), 0);
        TempDir elsewhere;
        switch (c.setup) {
            case Setup::relative:
                home_path = "home";
                break;
            case Setup::missing:
                home_path = dir / "missing";
                break;
            case Setup::link_in_cache:
                // The link's target is itself private, so the link is the one reason left to
                // refuse this cache.
                ASSERT_EQ(chmod(elsewhere.path().c_str(), 0700), 0);
                ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "home/.veltra").c_str()), 0);
                break;
            case Setup::group_writable:
                // chmod sets the group's write bit whatever the umask is; a mode given to mkdir
                // could lose it.
                ASSERT_EQ(chmod(home_path.c_str(), 0775), 0);
                break;
            case Setup::other_owner:
                if (geteuid() != 0) {
                    GTEST_SKIP() << "needs root to hand the home to another user";
                }
                ASSERT_EQ(chown(home_path.c_str(), 65534, 65534), 0);
                break;
            case Setup::file_level:
                write_file(dir / "home/.veltra", "");
                break;
        }
        // From this directory the relative HOME "home" names a directory that exists, so the
        // refusal cannot come from a failed lookup.
        ScopedWorkingDirectory cwd(dir.path());
        ScopedEnv home("HOME", home_path.c_str());
        EXPECT_FALSE(open_agent_cache().has_value());
        // A refusal must also leave no trace: no home created, and no cache level made behind the
        // link.
        EXPECT_FALSE(exists(dir / "missing"));
        EXPECT_FALSE(exists(elsewhere / "app_installer_cache"));
    }
}

TEST(HoldsCompleteAgent, NeedsARegularEntryScriptInARealDirectory) {
    enum class Entry { no_directory, no_entry, file, empty_file, directory, link, directory_link };
    struct EntryCase {
        const char* label;
        Entry entry;
        bool complete;
    };
    const std::vector<EntryCase> cases = {
        {"no agent directory", Entry::no_directory, false},
        {"no entry script", Entry::no_entry, false},
        {"entry script", Entry::file, true},
        {"empty entry script", Entry::empty_file, true},
        {"entry is a directory", Entry::directory, false},
        {"entry is a link", Entry::link, false},
        {"agent directory is a link", Entry::directory_link, false},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir home_dir;
        ScopedEnv home("HOME", home_dir.path().c_str());
        const auto cache = open_agent_cache();
        ASSERT_TRUE(cache.has_value());
        const std::string agent = cache->path() + "/installagent";
        // The linked directory holds a proper entry script, so following the link would wrongly
        // report a complete agent. The check sits inside this block because real lives no longer
        // than that.
        if (c.entry == Entry::directory_link) {
            TempDir real;
            write_file(real / "install", "exit 0\n", 0755);
            ASSERT_EQ(symlink(real.path().c_str(), agent.c_str()), 0);
            EXPECT_FALSE(holds_complete_agent(*cache));
            continue;
        }
        if (c.entry != Entry::no_directory) {
            std::filesystem::create_directory(agent);
        }
        if (c.entry == Entry::file) {
            write_file(agent + "/install", "#!/bin/sh\nexit 0\n", 0755);
        } else if (c.entry == Entry::empty_file) {
            // An empty script still counts as complete, so the file's type decides and not its
            // size.
            write_file(agent + "/install", "");
        } else if (c.entry == Entry::directory) {
            std::filesystem::create_directory(agent + "/install");
        } else if (c.entry == Entry::link) {
            write_file(agent + "/real", "exit 0\n", 0755);
            // The relative target resolves inside the agent directory to a real script, so the
            // entry is refused for being a link and not for being broken.
            ASSERT_EQ(symlink("real", (agent + "/install").c_str()), 0);
        }
        EXPECT_EQ(holds_complete_agent(*cache), c.complete);
    }
}

TEST(AgentEntryPath, IsTheEntryScriptInTheDirectory) {
    // A trailing slash on the directory must not be doubled in the result.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/w", "/w/install"},
        {"/w/", "/w/install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(agent_entry_path(c.first), c.second);
    }
}

}  // namespace
