#include "agent/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char relative_root[] = ".veltra/app_installer_cache/L2031c/tuxamd64/";

TEST(CacheRootDirectory, FollowsHome) {
    struct HomeCase {
        const char* home;  // nullptr: unset
        std::string expected;
        std::string base;
    };
    const std::string tail = relative_root;
    const std::vector<HomeCase> cases = {
        {"/home/ann", "/home/ann/" + tail, "/home/ann"},
        {"/home/ann/", "/home/ann/" + tail, "/home/ann/"},
        {"/", "/" + tail, "/"},
        {nullptr, "/tmp/" + tail, "/tmp"},
        {"", "/tmp/" + tail, "/tmp"},
        {"x", "x" + tail, "x"},
        {"/home/with space", "/home/with space/" + tail, "/home/with space"},
    };
    for (const HomeCase& c : cases) {
        SCOPED_TRACE(c.home == nullptr ? "(unset)" : c.home);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(cache_root_directory(), c.expected);
        EXPECT_EQ(home_base_directory(), c.base);
    }
}

TEST(CachedAgentDirectory, NeedsAnEntryOfAnyKind) {
    enum class Entry { no_directory, no_entry, file, empty_file, directory };
    struct EntryCase {
        const char* label;
        Entry entry;
        bool usable;
    };
    const std::vector<EntryCase> cases = {
        {"no agent directory", Entry::no_directory, false},
        {"no entry script", Entry::no_entry, false},
        {"entry script", Entry::file, true},
        {"empty entry script", Entry::empty_file, true},
        {"entry is a directory", Entry::directory, true},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir home_dir;
        ScopedEnv home("HOME", home_dir.path().c_str());
        const std::string agent = home_dir.path() + "/" + relative_root + "installagent/";
        std::filesystem::create_directories(home_dir.path() + "/" + relative_root);
        if (c.entry != Entry::no_directory) {
            std::filesystem::create_directory(agent);
        }
        if (c.entry == Entry::file) {
            write_file(agent + "install", "#!/bin/sh\nexit 0\n", 0755);
        } else if (c.entry == Entry::empty_file) {
            write_file(agent + "install", "");
        } else if (c.entry == Entry::directory) {
            std::filesystem::create_directory(agent + "install");
        }
        EXPECT_EQ(cached_agent_directory(), c.usable ? agent : "");
    }
}

TEST(CachedAgentDirectory, EntryPathEndsInTheAgentScript) {
    TempDir home_dir;
    ScopedEnv home("HOME", home_dir.path().c_str());
    const std::string agent = home_dir.path() + "/" + relative_root + "installagent";
    std::filesystem::create_directories(agent);
    write_file(agent + "/install", "exit 0\n");
    const std::string cached = cached_agent_directory();
    ASSERT_EQ(cached, agent + "/");
    EXPECT_EQ(agent_entry_path(cached), agent + "/install");
}

TEST(AgentEntryPath, InsertsOneSeparator) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "install"},   {"/w", "/w/install"},           {"/w/", "/w/install"},
        {"/", "/install"}, {"rel/dir", "rel/dir/install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(agent_entry_path(c.first), c.second);
    }
}

}  // namespace
