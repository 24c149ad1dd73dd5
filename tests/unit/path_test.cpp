/*
 * Checks how join_path puts a directory and a name together, with a table of absolute, relative,
 * root and empty directories.
 */
#include "host/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct JoinCase {
    std::string directory;
    std::string name;
    std::string joined;
};

TEST(JoinPath, InsertsExactlyOneSeparatorWhereNoneIs) {
    // An empty directory adds no separator, and separators already there are kept: "/w//" is not
    // reduced.
    const JoinCase cases[] = {
        {"/w", "install", "/w/install"},
        {"/w/", "install", "/w/install"},
        {"/", "install", "/install"},
        {"", "install", "install"},
        {"rel/dir", "a/b", "rel/dir/a/b"},
        {"/tmp/qzAbc123", "InstallAgent.zip", "/tmp/qzAbc123/InstallAgent.zip"},
        {"/w//", "x", "/w//x"},
    };
    for (const JoinCase& c : cases) {
        EXPECT_EQ(join_path(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
    }
}

}  // namespace
