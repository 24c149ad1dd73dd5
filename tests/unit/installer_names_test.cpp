/*
 * Pins the installer's fixed names to their exact text and checks the rule that picks out a
 * carried agent archive by its name. The values are compared both as literals and as compositions
 * of their parts, so a change to either the text or the way it is put together shows up. Some
 * checks are static assertions, which fail the build, and the others run as tests.
 */
#include "installer_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The names are compile-time constants: these hold before any code runs, so
// no initialisation order can leave a name empty.
static_assert(cache_root_relative_path[0] == '.', "the cache root is relative");
// "a", "/" and "bc" give the four characters "a/bc", so 'c' is at index 3 and the closing zero at
// index 4. size() counts that zero too, hence 5.
static_assert(join_names("a", "/", "bc")[3] == 'c' && join_names("a", "/", "bc")[4] == '\0' &&
                  join_names("a", "/", "bc").size() == 5,
              "join_names concatenates and ends with one zero");

TEST(InstallerNamesTest, CacheRootIsRelativeWithOneTrailingSeparator) {
    const std::string root = cache_root_relative_path;
    EXPECT_EQ(root, ".veltra/app_installer_cache/L2031c/tuxamd64/");
    // This must stop the test on failure, since front() and back() below are undefined on an empty
    // string.
    ASSERT_FALSE(root.empty());
    EXPECT_NE(root.front(), '/');
    EXPECT_EQ(root.back(), '/');
    EXPECT_EQ(root.find("//"), std::string::npos);
    EXPECT_EQ(std::strlen(cache_root_relative_path), root.size());
}

TEST(InstallerNamesTest, CacheRootIsBuiltFromTheReleaseAndPlatformNames) {
    // A build for another release (QZ_RELEASE_LABEL / QZ_PLATFORM_TAG)
    // changes the cache subtree with it.
    EXPECT_EQ(cache_root_relative_path, std::string(".veltra") + path_separator +
                                            "app_installer_cache" + path_separator + release_label +
                                            path_separator + platform_tag + path_separator);
}

// The actual value is held as a std::string so that EXPECT_EQ compares characters; two plain
// pointers would be compared by address.
struct NamedValue {
    const char* name;
    std::string actual;
    const char* expected;
};

TEST(InstallerNamesTest, NamesHaveTheirExactValues) {
    const NamedValue cases[] = {
        {"path_separator", path_separator, "/"},
        {"release_label", release_label, "L2031c"},
        {"platform_tag", platform_tag, "tuxamd64"},
        {"agent_archive_name", agent_archive_name, "InstallAgent.zip"},
        {"agent_directory_name", agent_directory_name, "installagent"},
        {"entity_tag_file_name", entity_tag_file_name, ".validatestring"},
        {"url_file_name", url_file_name, "installAgentURL.txt"},
        {"bundle_file_name", bundle_file_name, "bundle.zip"},
        {"agent_key_file_name", agent_key_file_name, "installAgentKey.pub"},
        {"agent_entry_name", agent_entry_name, "install"},
        {"local_archive_prefix", local_archive_prefix, "InstallAgent_"},
        {"local_archive_suffix", local_archive_suffix, ".zip"},
    };
    for (const NamedValue& value : cases) {
        EXPECT_EQ(value.actual, value.expected) << value.name;
    }
}

TEST(CarriedAgentName, TheExactNameOrPrefixAndSuffixWithCaseAtTheTop) {
    // The part between prefix and suffix may be empty, so the 17 characters of "InstallAgent_.zip"
    // are the shortest prefixed name that counts. A slash anywhere rules a name out. The last case
    // is 13 + 1 + 4 = 18 characters; its explicit length keeps the embedded zero, which is
    // accepted like another character.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"InstallAgent.zip", true},
        {"InstallAgent_.zip", true},
        {"InstallAgent_a.zip", true},
        {"InstallAgent_L2031c_tuxamd64.zip", true},
        {"InstallAgent_a b.zip", true},
        // Below the top: unpacked into a subdirectory, where provisioning
        // never looks.
        {"InstallAgent_d/f.zip", false},
        {"InstallAgent_/.zip", false},
        {"InstallAgent_a.zip/", false},
        {"dir/InstallAgent.zip", false},
        {"dir/InstallAgent_a.zip", false},
        {"/InstallAgent_a.zip", false},
        {"InstallAgent.zip/", false},
        // Case, prefix and suffix.
        {"installagent_a.zip", false},
        {"INSTALLAGENT_a.zip", false},
        {"installagent.zip", false},
        {"InstallAgent_a.ZIP", false},
        {"InstallAgent_a.zip.bak", false},
        {"InstallAgent_a.zipx", false},
        {"InstallAgent.zip.bak", false},
        {"InstallAgent_", false},
        {"InstallAgent_zip", false},
        {".zip", false},
        {"", false},
        {"xInstallAgent_a.zip", false},
        {"xInstallAgent.zip", false},
        {"InstallAgent-a.zip", false},
        {std::string("InstallAgent_\0.zip", 18), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_carried_agent_name(c.first), c.second) << c.first;
    }
    // Repeats one accepted and one refused name at compile time, so the function has to stay
    // usable in constant expressions.
    static_assert(
        is_carried_agent_name("InstallAgent.zip") && !is_carried_agent_name("InstallAgent_d/f.zip"),
        "the rule is a compile-time one too");
}

}  // namespace
