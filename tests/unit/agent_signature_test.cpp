/*
 * Checks how read_agent_key() sorts a key file into three outcomes, and how two helpers cut the
 * file name out of a download address. An absent file gives true and no key, a valid one true and
 * the key, a damaged one false, no key and one message. The key tests share the static
 * RecordedReports, so each clears it before passing its sink to the call. The address tests are
 * plain tables with no shared state.
 */
#include "agent/agent_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

// Messages are compared whole: this prefix, the reason of the case, then the suffix. A change to
// the wording has to be made here too.
const std::string damaged_prefix =
    "Error: The installer file is damaged: its agent key (installAgentKey.pub) ";
const std::string damaged_suffix = ". Please download the installer again.";

TEST(ReadAgentKey, AbsentMeansNoKeyAndNoMessage) {
    TempDir work;
    // Starts out holding a key, so the test sees that the call empties it; an empty optional would
    // look right even if left untouched.
    std::optional<PublicKey> key = PublicKey{};
    RecordedReports::clear();
    EXPECT_TRUE(read_agent_key(work / "installAgentKey.pub", &key, RecordedReports::sink));
    EXPECT_FALSE(key.has_value());
    EXPECT_TRUE(RecordedReports::messages.empty());
}

TEST(ReadAgentKey, AMinisignPublicKeyIsRead) {
    TempDir work;
    const std::string path = work / "installAgentKey.pub";
    // -W makes a key pair without a password, so minisign does not stop to prompt for one.
    ASSERT_EQ(run_shell("minisign -G -W -p " + shell_quote(path) + " -s " +
                        shell_quote(work / "agent.key") + " >/dev/null 2>&1"),
              0);
    std::optional<PublicKey> key;
    RecordedReports::clear();
    EXPECT_TRUE(read_agent_key(path, &key, RecordedReports::sink));
    ASSERT_TRUE(key.has_value());
    const std::string text = read_file(path);
    // minisign writes the key's ID into the comment line itself, which gives key_id_hex() an
    // independent value to match, byte order included.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "untrusted comment: minisign public key " + key_id_hex(key->key_id));
    EXPECT_TRUE(RecordedReports::messages.empty());
}

TEST(ReadAgentKey, ADamagedKeyIsReportedOnce) {
    struct Case {
        const char* label;
        bool directory;
        std::string content;
        std::string reason;
    };
    const std::string not_a_key = "is not a minisign public key";
    // The "too large" case is 21 + 56 + 1100 = 1177 bytes; the same key with two line feeds is 79
    // bytes and must parse.
    const std::string valid_line = "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico";
    const std::vector<Case> cases = {
        {"empty", false, "", not_a_key},
        {"garbage", false, "untrusted comment: x\nnot base64\n", not_a_key},
        {"too large", false, "untrusted comment: x\n" + valid_line + std::string(1100, '\n'),
         not_a_key},
        {"directory", true, "", "cannot be read: Is a directory"},
    };
    // The padded key is refused for its size alone.
    ASSERT_TRUE(parse_public_key("untrusted comment: x\n" + valid_line + "\n\n").has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir work;
        const std::string path = work / "installAgentKey.pub";
        if (c.directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else {
            write_file(path, c.content);
        }
        std::optional<PublicKey> key;
        RecordedReports::clear();
        EXPECT_FALSE(read_agent_key(path, &key, RecordedReports::sink));
        EXPECT_FALSE(key.has_value());
        // Asserted, not just expected, because the lines below index the first message.
        ASSERT_EQ(RecordedReports::messages.size(), 1u);
        EXPECT_EQ(RecordedReports::messages[0].first, damaged_prefix + c.reason + damaged_suffix);
        EXPECT_TRUE(RecordedReports::messages[0].second);
    }
}

TEST(ServedFileName, IsTheLastPathSegmentDecoded) {
    // The segment is cut before it is decoded: %2F does not split it, so the result can itself
    // contain slashes. A percent sign without two hex digits after it stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://downloads.example/a/InstallAgent.zip", "InstallAgent.zip"},
        {"https://downloads.example/a/InstallAgent.zip?v=2#top", "InstallAgent.zip"},
        {"https://downloads.example/Install%20Agent.zip", "Install Agent.zip"},
        {"https://downloads.example/100%.zip", "100%.zip"},
        {"https://downloads.example/%2Fetc%2fpasswd", "/etc/passwd"},
        {"https://downloads.example/dir/", ""},
        {"https://downloads.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(served_file_name(c.first), c.second);
    }
}

TEST(ServedNameAsWritten, IsTheLastPathSegmentNotDecoded) {
    // What a message shows: %1b stays three characters, never an ESC.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://downloads.example/a/InstallAgent.zip?v=2#top", "InstallAgent.zip"},
        {"https://downloads.example/Install%20Agent.zip", "Install%20Agent.zip"},
        {"https://downloads.example/%1b%5b2Jdone", "%1b%5b2Jdone"},
        {"https://downloads.example/dir/", ""},
        {"https://downloads.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(served_name_as_written(c.first), c.second);
    }
}

}  // namespace
