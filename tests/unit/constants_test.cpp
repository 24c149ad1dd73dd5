/*
 * Pins the bootstrap's constants to their exact values, so that a change to one has to be made
 * here as well. The cache path is checked twice, against a literal and against the pieces it is
 * joined from. The tests share no state and only read the constants, so their order doesn't
 * matter.
 */
#include "bootstrap/constants.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConstantsTest, CacheRootIsRelativeWithOneTrailingSeparator) {
    EXPECT_EQ(cache_root_relative_path, ".veltra/app_installer_cache/L2031c/tuxamd64/");
    // An assertion rather than an expectation, since front() and back() below are undefined on an
    // empty string.
    ASSERT_FALSE(cache_root_relative_path.empty());
    EXPECT_NE(cache_root_relative_path.front(), '/');
    EXPECT_EQ(cache_root_relative_path.back(), '/');
    EXPECT_EQ(cache_root_relative_path.find("//"), std::string::npos);
}

TEST(ConstantsTest, CacheRootIsBuiltFromTheReleaseAndPlatformNames) {
    // Catches a static-initialisation order slip: an empty piece would leave
    // a doubled separator, which the exact comparison above also rejects.
    EXPECT_EQ(cache_root_relative_path, ".veltra" + path_separator + "app_installer_cache" +
                                            path_separator + release_label + path_separator +
                                            platform_tag + path_separator);
}

TEST(ConstantsTest, EntityTagHeaderPrefixIsSixCharactersEndingInOneSpace) {
    EXPECT_EQ(entity_tag_header_prefix, "ETag: ");
    // The size has to hold before positions 4 and 5 are read. Counting from zero, the colon is at
    // 4 and the space at 5, so the two checks below allow exactly one space.
    ASSERT_EQ(entity_tag_header_prefix.size(), 6u);
    EXPECT_EQ(entity_tag_header_prefix[5], ' ');
    EXPECT_NE(entity_tag_header_prefix[4], ' ');
}

// The shipped low-speed window, pinned here: the stall test runs against a
// test build of the bootstrap with a shorter one (bootstrap_short_stall).
TEST(ConstantsTest, ShippedDownloadGivesUpAfterSixtySecondsBelowOneBytePerSecond) {
    EXPECT_EQ(download_low_speed_seconds, 60);
    EXPECT_EQ(download_low_speed_bytes_per_second, 1);
}

// Holding the actual value as std::string makes EXPECT_EQ compare text; two const char* operands
// would be compared by address.
struct NamedValue {
    const char* name;
    std::string actual;
    const char* expected;
};

TEST(ConstantsTest, NamesHaveTheirExactValues) {
    const NamedValue cases[] = {
        {"path_separator", path_separator, "/"},
        {"release_label", release_label, "L2031c"},
        {"platform_tag", platform_tag, "tuxamd64"},
        {"agent_archive_name", agent_archive_name, "InstallAgent.zip"},
        {"agent_directory_name", agent_directory_name, "installagent"},
        {"entity_tag_file_name", entity_tag_file_name, ".validatestring"},
        {"url_file_name", url_file_name, "installAgentURL.txt"},
        {"bundle_file_name", bundle_file_name, "bundle.zip"},
        {"agent_entry_name", agent_entry_name, "install"},
        {"local_archive_prefix", local_archive_prefix, "InstallAgent_"},
        {"local_archive_suffix", local_archive_suffix, ".zip"},
        {"scratch_template", scratch_template, "/tmp/qzXXXXXX"},
        {"fallback_home", fallback_home, "/tmp"},
    };
    for (const NamedValue& value : cases) {
        // A mismatch doesn't end the loop, so one run reports each wrong constant, with its name.
        EXPECT_EQ(value.actual, value.expected) << value.name;
    }
}

}  // namespace
