#include "host/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/interrupt.h"
#include "test_support.h"

namespace {

/// What `sh` made of a piece of command text used as the words of "set --".
struct ShellWords {
    int status = -1;
    std::vector<std::string> words;
};

/// Lets the real shell read `words_text` as the arguments of "set --" and
/// reports every resulting word byte for byte. The shell also writes the word
/// count, so a word split in two or merged with its neighbour cannot go unseen
/// even when the bytes happen to match.
ShellWords words_read_by_shell(const TempDir& directory, const std::string& words_text) {
    const std::string record = directory / "words";
    std::remove(record.c_str());
    ShellWords result;
    result.status = run_command("set -- " + words_text +
                                "\n{ printf '%s\\n' \"$#\"; for word in \"$@\"; do printf "
                                "'%s\\0' \"$word\"; done; } > " +
                                shell_quote(record));
    const std::string content = read_file(record);
    const std::string::size_type line_end = content.find('\n');
    if (line_end == std::string::npos) {
        ADD_FAILURE() << "the shell wrote no word count";
        return result;
    }
    std::string::size_type start = line_end + 1;
    while (start < content.size()) {
        const std::string::size_type end = content.find('\0', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated word in the shell's record";
            break;
        }
        result.words.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(content.substr(0, line_end), std::to_string(result.words.size()))
        << "word count written by the shell";
    return result;
}

std::string all_bytes_but_nul() {
    std::string value;
    for (int byte = 1; byte <= 255; ++byte) {
        value += static_cast<char>(byte);
    }
    return value;
}

/// Values that an unquoted or half-quoted word would change, split, expand or
/// run.
std::vector<std::string> hostile_values() {
    return {
        "",
        " ",
        "plain",
        "two words",
        "  leading and trailing  ",
        "'",
        "''",
        "it's",
        "'\\''",
        "\"",
        "say \"hi\"",
        "\\",
        "back\\slash\\",
        "\\'",
        "new\nline",
        "\n",
        "tab\there",
        "$HOME",
        "${HOME}",
        "${x:-default}",
        "$(echo run)",
        "`echo run`",
        "$((1 + 2))",
        "*",
        "?",
        "[a]",
        "/*",
        "~",
        "~root",
        "a;b",
        "a&b",
        "a|b",
        "a && b || c",
        "<in >out 2>&1",
        "(sub)",
        "{a,b}",
        "#comment",
        "-",
        "--",
        "-rf",
        "--help",
        "!",
        "a=b",
        "\x7f\x80\xff",
        "caf\xc3\xa9",
        all_bytes_but_nul(),
    };
}

TEST(ShellQuoteTest, EveryHostileValueComesBackAsExactlyOneWord) {
    TempDir directory;
    for (const std::string& value : hostile_values()) {
        SCOPED_TRACE(testing::PrintToString(value));
        const ShellWords read = words_read_by_shell(directory, shell_quote(value));
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.words, std::vector<std::string>{value});
    }
}

TEST(ShellQuoteTest, EveryByteComesBackAloneAndInsideText) {
    // One shell reads all of them: with the word count and the order checked,
    // a value split in two or merged with its neighbour still shows.
    std::string words_text;
    std::vector<std::string> expected;
    for (int byte = 1; byte <= 255; ++byte) {
        const std::string alone(1, static_cast<char>(byte));
        const std::string inside = "a" + alone + "z";
        words_text += shell_quote(alone) + " " + shell_quote(inside) + " ";
        expected.push_back(alone);
        expected.push_back(inside);
    }
    TempDir directory;
    const ShellWords read = words_read_by_shell(directory, words_text);
    EXPECT_EQ(read.status, 0);
    ASSERT_EQ(read.words.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(read.words[i], expected[i]) << "byte " << i / 2 + 1;
    }
}

TEST(ShellQuoteTest, QuotedValueWorksAsARedirectionTarget) {
    TempDir directory;
    const std::string target = directory / "out $x 'q' \"d\" `b` *\nnext";
    EXPECT_EQ(run_command("printf written > " + shell_quote(target)), 0);
    EXPECT_EQ(read_file(target), "written");
}

struct QuoteText {
    std::string value;
    std::string quoted;
};

TEST(ShellQuoteTest, ExactText) {
    const QuoteText cases[] = {
        {"", "''"},       {"abc", "'abc'"},   {"a b", "'a b'"}, {"it's", "'it'\\''s'"},
        {"'", "''\\'''"}, {"$x\\", "'$x\\'"},
    };
    for (const QuoteText& c : cases) {
        EXPECT_EQ(shell_quote(c.value), c.quoted) << testing::PrintToString(c.value);
    }
}

TEST(JoinArgumentsTest, NoArgumentsGiveEmptyText) {
    const char* const none[] = {nullptr};
    const char* const program_only[] = {"program", nullptr};
    EXPECT_EQ(join_arguments(-1, none), "");
    EXPECT_EQ(join_arguments(0, none), "");
    EXPECT_EQ(join_arguments(1, program_only), "");
}

TEST(JoinArgumentsTest, EachArgumentIsQuotedAndFollowedByOneSpace) {
    const char* const argv[] = {"program", "-installbundle", "it's here", nullptr};
    EXPECT_EQ(join_arguments(2, argv), "'-installbundle' ");
    EXPECT_EQ(join_arguments(3, argv), "'-installbundle' 'it'\\''s here' ");
}

TEST(JoinArgumentsTest, HostileArgumentsReachTheShellAsTheSameList) {
    TempDir directory;
    const std::vector<std::string> values = hostile_values();
    std::vector<const char*> argv{"program name; rm -rf /"};
    for (const std::string& value : values) {
        argv.push_back(value.c_str());
    }
    argv.push_back(nullptr);
    const ShellWords read = words_read_by_shell(
        directory, join_arguments(static_cast<int>(argv.size() - 1), argv.data()));
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.words, values);
}

/// Sets one signal's disposition for a scope and restores the previous one.
class ScopedDisposition {
  public:
    ScopedDisposition(int signal_number, void (*handler)(int)) : signal_(signal_number) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(signal_, &action, &saved_);
    }
    ~ScopedDisposition() { sigaction(signal_, &saved_, nullptr); }
    ScopedDisposition(const ScopedDisposition&) = delete;
    ScopedDisposition& operator=(const ScopedDisposition&) = delete;

  private:
    int signal_;
    struct sigaction saved_ {};
};

struct StatusCase {
    const char* command;
    int status;
};

TEST(RunCommandTest, ReturnsTheRawWaitStatus) {
    // The shell must meet SIGTERM with its default action whatever the test
    // runner was started with.
    const ScopedDisposition term(SIGTERM, SIG_DFL);
    const StatusCase cases[] = {
        {"true", 0},
        {"false", 1 << 8},
        {"exit 3", 768},
        {"exit 255", 255 << 8},
        {"qz-no-such-program-1b7e 2>/dev/null", 32512},
        {"/nonexistent/qz/program 2>/dev/null", 127 << 8},
        {"kill -TERM $$", SIGTERM},
        {"kill -KILL $$", SIGKILL},
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(run_command(c.command), c.status) << c.command;
    }
}

TEST(RunCommandTest, CommandSeesTheEnvironment) {
    TempDir directory;
    const std::string value = "two words, 'quotes' and $dollar";
    const ScopedEnv variable("QZ_COMMAND_TEST_VALUE", value.c_str());
    const std::string record = directory / "value";
    EXPECT_EQ(run_command("printf '%s' \"$QZ_COMMAND_TEST_VALUE\" > " + shell_quote(record)), 0);
    EXPECT_EQ(read_file(record), value);
}

TEST(RunCommandTest, CommandSharesTheStandardStreams) {
    TempDir directory;
    const std::string in_path = directory / "stdin";
    const std::string out_path = directory / "stdout";
    const std::string err_path = directory / "stderr";
    write_file(in_path, "from our input\n");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(120);
        }
        _exit(run_command("cat; printf 'to our error' >&2") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out_path), "from our input\n");
    EXPECT_EQ(read_file(err_path), "to our error");
}

/// Runs `body` in a forked child without core dumps and returns the raw wait
/// status of that child, so that a signal which should not have ended the
/// process ends only the child and shows up as a failed expectation.
int wait_status_of_child(const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        const struct rlimit no_core {};
        setrlimit(RLIMIT_CORE, &no_core);
        _exit(body());
    }
    int status = -1;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    return status;
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) {
        return "ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

volatile sig_atomic_t counted_signals = 0;
void count_signal(int) {
    ++counted_signals;
}

using Handler = void (*)(int);

/// The handler now in force for `signal_number`.
Handler current_handler(int signal_number) {
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

struct ParentSignalCase {
    const char* name;
    int signal_number;
    const char* kill_name;
    Handler before;
};

TEST(RunCommandTest, InterruptAndQuitDoNotEndTheWaitingProcess) {
    if (interrupts_caught()) {
        GTEST_SKIP() << "this process records interrupts; run_command then keeps the handler";
    }
    const ParentSignalCase cases[] = {
        {"SIGINT, default before", SIGINT, "INT", SIG_DFL},
        {"SIGINT, handler before", SIGINT, "INT", count_signal},
        {"SIGQUIT, default before", SIGQUIT, "QUIT", SIG_DFL},
        {"SIGQUIT, handler before", SIGQUIT, "QUIT", count_signal},
    };
    for (const ParentSignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Exit codes of the child: 0 all well; 1 bad status; 2 the disposition
        // was not restored; 3 our handler ran although the signal was ignored.
        const int status = wait_status_of_child([&c]() {
            const ScopedDisposition before(c.signal_number, c.before);
            // Inside "sh -c", $PPID is the process that runs run_command.
            if (run_command(std::string("kill -") + c.kill_name + " \"$PPID\"") != 0) {
                return 1;
            }
            if (current_handler(c.signal_number) != c.before) {
                return 2;
            }
            return counted_signals == 0 ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << describe(status);
    }
}

struct ChildSignalCase {
    const char* name;
    Handler before;
    int expected_status;
    std::string expected_output;
};

TEST(RunCommandTest, CommandGetsOurInterruptDispositionNotTheIgnoreUsedWhileWaiting) {
    if (interrupts_caught()) {
        GTEST_SKIP() << "this process records interrupts; run_command then keeps the handler";
    }
    const ChildSignalCase cases[] = {
        {"default before: the shell dies of its own SIGINT", SIG_DFL, SIGINT, ""},
        {"handler before: the shell starts with the default", count_signal, SIGINT, ""},
        {"ignored before: the shell keeps ignoring it", SIG_IGN, 0, "survived"},
    };
    for (const ChildSignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        const std::string record = directory / "record";
        const std::string command = "kill -INT $$; printf survived > " + shell_quote(record);
        const std::string status_record = directory / "status";
        const int status = wait_status_of_child([&c, &command, &status_record]() {
            const ScopedDisposition before(SIGINT, c.before);
            write_file(status_record, std::to_string(run_command(command)));
            return 0;
        });
        EXPECT_EQ(status, 0) << describe(status);
        EXPECT_EQ(read_file(status_record), std::to_string(c.expected_status));
        EXPECT_EQ(read_file(record), c.expected_output);
    }
}

}  // namespace
