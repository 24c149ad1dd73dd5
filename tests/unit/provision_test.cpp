#include "agent/provision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "host/command.h"
#include "test_support.h"

namespace {

// Nothing listens on the discard port of the loopback address, so a test that
// wrongly takes the network path fails at once instead of hanging.
const char unreachable_url[] = "http://127.0.0.1:9/";

/// Builds `archive` with the real zip: an `install` script plus a marker file
/// that tells which archive was unpacked.
void make_agent_zip(const std::string& archive, const std::string& marker) {
    make_zip(archive, {{"install", "echo " + marker + "\n", 0755}, {marker, marker}});
}

/// A fresh HOME and a work directory, with the agent URL pointing nowhere.
class ProvisionAgent : public testing::Test {
  protected:
    TempDir home_dir;
    TempDir work;
    ScopedEnv home{"HOME", home_dir.path().c_str()};
    ScopedEnv url{"QZ_INTERNAL_INSTALL_AGENT_URL", unreachable_url};

    bool cache_touched() const { return exists(home_dir / ".veltra"); }
};

TEST_F(ProvisionAgent, OnlyTheCarriedArchiveIsUnpackedIntoTheWorkDirectory) {
    struct ArchiveCase {
        const char* label;
        std::vector<std::string> archives;
        std::string chosen;
    };
    // Whatever else lies in the work directory under a name that would count
    // for a carried agent (planted beside an executable run in test mode),
    // only the payload's member is taken.
    const std::vector<ArchiveCase> cases = {
        {"exact name", {"InstallAgent.zip"}, "InstallAgent.zip"},
        {"tagged name", {"InstallAgent_L2031c_tuxamd64.zip"}, "InstallAgent_L2031c_tuxamd64.zip"},
        {"the tagged one carried, the exact name beside it",
         {"InstallAgent_L2031c_tuxamd64.zip", "InstallAgent.zip"},
         "InstallAgent_L2031c_tuxamd64.zip"},
        {"the exact name carried, another beside it",
         {"InstallAgent_zz.zip", "InstallAgent.zip"},
         "InstallAgent.zip"},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir case_work;
        for (const std::string& archive : c.archives) {
            ASSERT_NO_FATAL_FAILURE(make_agent_zip(case_work / archive, "from-" + archive));
        }
        RecordedReports::clear();
        const auto agent =
            provision_agent(case_work.path(), WritePlace("/work"), c.chosen, unreachable_url,
                            std::nullopt, RecordedReports::sink, std::nullopt);
        ASSERT_TRUE(agent.has_value());
        EXPECT_EQ(agent->entry_script, case_work / "install");
        EXPECT_FALSE(agent->lock.held());
        EXPECT_TRUE(RecordedReports::messages.empty());
        EXPECT_EQ(read_file(case_work / "install"), "echo from-" + c.chosen + "\n");
        for (const std::string& archive : c.archives) {
            EXPECT_EQ(exists(case_work / ("from-" + archive)), archive == c.chosen) << archive;
        }
        EXPECT_FALSE(cache_touched());
    }
}

TEST_F(ProvisionAgent, UnusableCarriedArchiveFailsWithoutNetwork) {
    struct BadCase {
        const char* label;
        bool as_directory;
        std::string name;
    };
    const std::vector<BadCase> cases = {
        {"directory with a tagged name", true, "InstallAgent_a.zip"},
        {"directory with the exact name", true, "InstallAgent.zip"},
        {"exact name, not a zip", false, "InstallAgent.zip"},
    };
    // A directory is no archive to open; a text has no ZIP directory.
    const std::vector<std::string> damaged_lines = {expected::agent_damaged,
                                                    expected::agent_initialize_failed};
    const std::vector<std::string> not_a_file_lines = {expected::agent_unzip_failed,
                                                       expected::agent_initialize_failed};
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir case_work;
        if (c.as_directory) {
            ASSERT_EQ(mkdir((case_work / c.name).c_str(), 0755), 0);
        } else {
            write_file(case_work / c.name, "not a zip\n");
        }
        RecordedReports::clear();
        EXPECT_FALSE(provision_agent(case_work.path(), WritePlace("/work"), c.name, unreachable_url,
                                     std::nullopt, RecordedReports::sink, std::nullopt));
        EXPECT_EQ(RecordedReports::texts(), c.as_directory ? not_a_file_lines : damaged_lines);
        for (const auto& message : RecordedReports::messages) {
            EXPECT_TRUE(message.second) << message.first;
        }
        EXPECT_FALSE(cache_touched());
    }
}

TEST_F(ProvisionAgent, WorkDirectoryWithTrailingSlash) {
    ASSERT_NO_FATAL_FAILURE(make_agent_zip(work / "InstallAgent_x.zip", "marker"));
    RecordedReports::clear();
    const auto agent =
        provision_agent(work.path() + "/", WritePlace("/work"), "InstallAgent_x.zip",
                        unreachable_url, std::nullopt, RecordedReports::sink, std::nullopt);
    ASSERT_TRUE(agent.has_value());
    EXPECT_EQ(agent->entry_script, work / "install");
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_TRUE(exists(work / "marker"));
    EXPECT_FALSE(cache_touched());
}

}  // namespace
