#include "agent/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char record_variable[] = "QZ_TEST_AGENT_ARGUMENTS";

/// An entry script in a directory whose name needs quoting; it records its
/// argument count and arguments, each followed by a NUL byte, in the file
/// that $QZ_TEST_AGENT_ARGUMENTS names.
class LaunchAgent : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(agent_dir.c_str(), 0755), 0);
        write_script("printf '%s\\0' \"$#\" \"$@\" > \"$" + std::string(record_variable) + "\"\n");
    }

    void write_script(const std::string& body) { write_file(script, "#!/bin/sh\n" + body, 0755); }

    /// Runs the agent with `argv` as main() would have it: argc elements and a
    /// terminating null pointer.
    bool launch(const std::string& work_dir, std::vector<const char*> argv) {
        const int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        RecordedReports::clear();
        return launch_agent(script, work_dir, argc, argv.data(), RecordedReports::sink);
    }

    /// The recorded count followed by the arguments.
    std::vector<std::string> recorded() const {
        std::vector<std::string> fields;
        const std::string text = read_file(record);
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos;
             start = end + 1) {
            fields.push_back(text.substr(start, end - start));
        }
        EXPECT_EQ(start, text.size()) << "record does not end in NUL";
        return fields;
    }

    TempDir base;
    std::string agent_dir = base / "agent dir 'single' \"double\" $x";
    std::string script = agent_dir + "/install";
    std::string record = base / "arguments";
    ScopedEnv record_env{record_variable, record.c_str()};
};

TEST_F(LaunchAgent, BundleArgumentsWithoutUserArguments) {
    struct BundleCase {
        std::string work_dir;
        std::string bundle;
        int argc;
    };
    const std::vector<BundleCase> cases = {
        {"/tmp/qzAbc123", "/tmp/qzAbc123/bundle.zip", 1},
        {"/w", "/w/bundle.zip", 1},
        // One separator, as every path is joined.
        {"/w/", "/w/bundle.zip", 1},
        {"", "bundle.zip", 1},
        {"/w", "/w/bundle.zip", 0},
    };
    for (const BundleCase& c : cases) {
        SCOPED_TRACE(c.work_dir + " argc " + std::to_string(c.argc));
        unlink(record.c_str());
        EXPECT_TRUE(launch(c.work_dir, c.argc == 1 ? std::vector<const char*>{"prog"}
                                                   : std::vector<const char*>{}));
        EXPECT_TRUE(RecordedReports::messages.empty());
        EXPECT_EQ(recorded(), (std::vector<std::string>{"2", "-installbundle", c.bundle}));
    }
}

TEST_F(LaunchAgent, UserArgumentsFollowInOrder) {
    EXPECT_TRUE(launch("/w", {"prog", "first", "second"}));
    EXPECT_TRUE(RecordedReports::messages.empty());
    EXPECT_EQ(recorded(), (std::vector<std::string>{"4", "-installbundle", "/w/bundle.zip", "first",
                                                    "second"}));
}

TEST_F(LaunchAgent, HostileArgumentsArriveUnchanged) {
    // The marker directory has a plain name, so that an argument that did get
    // evaluated by a shell would create its file.
    TempDir markers;
    std::string high_bytes;
    for (int byte = 128; byte <= 255; ++byte) {
        high_bytes += static_cast<char>(byte);
    }
    const std::vector<std::string> hostile = {
        "two words",
        "'",
        "\"",
        "it's \"quoted\"",
        "$HOME",
        "${HOME}",
        "; touch " + markers.path() + "/semicolon",
        "a\nb",
        "",
        "`touch " + markers.path() + "/backquote`",
        "$(touch " + markers.path() + "/pwned)",
        "$(touch pwned)",
        "| touch " + markers.path() + "/pipe",
        "&& touch " + markers.path() + "/and",
        "> " + markers.path() + "/redirect",
        "*",
        "\\",
        "-installbundle",
        "--",
        " leading and trailing ",
        "\t",
        high_bytes,
    };
    std::vector<const char*> argv = {"prog"};
    for (const std::string& argument : hostile) {
        argv.push_back(argument.c_str());
    }
    EXPECT_TRUE(launch(markers.path(), argv));
    EXPECT_TRUE(RecordedReports::messages.empty());

    std::vector<std::string> expected = {std::to_string(hostile.size() + 2), "-installbundle",
                                         markers / "bundle.zip"};
    expected.insert(expected.end(), hostile.begin(), hostile.end());
    EXPECT_EQ(recorded(), expected);
    for (const char* name : {"semicolon", "backquote", "pwned", "pipe", "and", "redirect"}) {
        EXPECT_FALSE(exists(markers / name)) << name;
    }
    EXPECT_FALSE(exists("pwned"));
}

TEST_F(LaunchAgent, OnlyExitStatusZeroSucceeds) {
    struct StatusCase {
        const char* label;
        std::string body;
        bool expected;
    };
    const std::vector<StatusCase> cases = {
        {"exit 0", "exit 0\n", true},
        {"exit 1", "exit 1\n", false},
        {"exit 255", "exit 255\n", false},
        {"killed", "kill -KILL $$\n", false},
        {"terminated", "kill -TERM $$\n", false},
        // The shell that runs the command dies too, so the wait status itself
        // is a signal rather than the shell's exit code for its child's death.
        {"whole command killed",
         "[ \"$PPID\" != \"$QZ_TEST_RUNNER_PID\" ] || exit 3\nkill -KILL \"$PPID\"\n", false},
    };
    const ScopedEnv runner("QZ_TEST_RUNNER_PID", std::to_string(getpid()).c_str());
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.label);
        write_script(c.body);
        {
            const CapturedStderr shell_note;  // of a killed child
            EXPECT_EQ(launch("/w", {"prog", "arg"}), c.expected);
        }
        EXPECT_TRUE(RecordedReports::messages.empty());
    }
}

TEST_F(LaunchAgent, MissingScriptFailsSilently) {
    ASSERT_EQ(unlink(script.c_str()), 0);
    {
        const CapturedStderr shell_complaint;
        EXPECT_FALSE(launch("/w", {"prog"}));
    }
    EXPECT_TRUE(RecordedReports::messages.empty());
}

}  // namespace
