#include "host/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "host/interrupt.h"
#include "test_support.h"

// Allocation failure on demand in this test binary, to take the paths on
// which run_command() cannot build its command: while the count is >= 0 it
// counts allocations down, and the one that finds it at 0 fails.
namespace {
int allocations_before_failure = -1;
}  // namespace

// Not inlined, so that the compiler sees them as the pair they are rather than
// as malloc() and free() calls meeting new and delete expressions.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (allocations_before_failure == 0) {
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) {
        --allocations_before_failure;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

__attribute__((noinline)) void operator delete(void* memory) noexcept {
    std::free(memory);
}

__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

// The nothrow forms too, so that every single-object allocation and release
// goes through the same pair (a sanitizer would see a mismatch otherwise).
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

__attribute__((noinline)) void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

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
    const std::string script = "set -- " + words_text +
                               "\n{ printf '%s\\n' \"$#\"; for word in \"$@\"; do printf "
                               "'%s\\0' \"$word\"; done; } > " +
                               shell_quote(record);
    result.status = run_command("sh -c " + shell_quote(script));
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
        {"sh -c 'exit 3'", 768},
        {"sh -c 'exit 255'", 255 << 8},
        {"qz-no-such-program-1b7e 2>/dev/null", 32512},
        {"/nonexistent/qz/program 2>/dev/null", 127 << 8},
        // $$ is the command itself: the shell has replaced itself with it.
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

struct StreamsCase {
    const char* name;
    bool interactive;
    std::string expected_input;
};

TEST(RunCommandTest, CommandSharesOutputAndErrorAndOnlyAnInteractiveOneOurInput) {
    const StreamsCase cases[] = {
        {"interactive: reads our input", true, "from our input\n"},
        {"not interactive: reads /dev/null", false, ""},
    };
    for (const StreamsCase& c : cases) {
        SCOPED_TRACE(c.name);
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
            CommandOptions options;
            options.interactive = c.interactive;
            _exit(run_command("sh -c \"cat; printf 'to our error' >&2\"", options) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(out_path), c.expected_input);
        EXPECT_EQ(read_file(err_path), "to our error");
    }
}

/// Fields of /proc/PID/stat that place a process.
struct ProcessPlace {
    long pid = 0, parent = 0, group = 0, session = 0, terminal = 0;
};

ProcessPlace place_from_stat(const std::string& stat) {
    ProcessPlace place;
    const std::string::size_type name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        ADD_FAILURE() << "no /proc stat: " << stat;
        return place;
    }
    place.pid = std::stol(stat);
    char state = 0;
    std::sscanf(stat.c_str() + name_end + 1, " %c %ld %ld %ld %ld", &state, &place.parent,
                &place.group, &place.session, &place.terminal);
    return place;
}

TEST(RunCommandTest, CommandIsOurChildAndLeadsAGroupOfItsOwn) {
    for (const bool interactive : {true, false}) {
        SCOPED_TRACE(interactive ? "interactive" : "not interactive");
        TempDir directory;
        const std::string record = directory / "stat";
        CommandOptions options;
        options.interactive = interactive;
        // No shell in between: the command's parent is us.
        ASSERT_EQ(run_command("cat /proc/self/stat > " + shell_quote(record), options), 0);
        const ProcessPlace place = place_from_stat(read_file(record));
        EXPECT_EQ(place.parent, getpid());
        EXPECT_EQ(place.group, place.pid);
        if (interactive) {
            EXPECT_EQ(place.session, getsid(0));
        } else {
            // A session of its own has no controlling terminal.
            EXPECT_EQ(place.session, place.pid);
            EXPECT_EQ(place.terminal, 0);
        }
    }
}

TEST(RunCommandTest, NamedVariablesAreRemovedForTheCommandOnly) {
    TempDir directory;
    const ScopedEnv unzip("UNZIP", "-:");
    const ScopedEnv unzip_options("UNZIPOPT", "-:");
    const ScopedEnv kept("QZ_COMMAND_TEST_VALUE", "kept");
    const std::string record = directory / "env";
    CommandOptions options;
    options.unset_environment = {"UNZIP", "UNZIPOPT", "QZ_NOT_SET"};
    ASSERT_EQ(run_command("env > " + shell_quote(record), options), 0);
    const std::string environment = "\n" + read_file(record);
    EXPECT_EQ(environment.find("\nUNZIP="), std::string::npos);
    EXPECT_EQ(environment.find("\nUNZIPOPT="), std::string::npos);
    EXPECT_NE(environment.find("\nQZ_COMMAND_TEST_VALUE=kept\n"), std::string::npos);
    EXPECT_STREQ(getenv("UNZIP"), "-:");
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
            // The shell's $PPID is the process that runs run_command.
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
        const std::string command =
            "sh -c " + shell_quote("kill -INT $$; printf survived > " + shell_quote(record));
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

/// The part of the signal state that a command run changes for its duration.
struct SignalState {
    std::vector<int> blocked;
    std::vector<Handler> handlers;
};

SignalState signal_state() {
    SignalState state;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTTOU}) {
        if (sigismember(&mask, signal_number)) {
            state.blocked.push_back(signal_number);
        }
        state.handlers.push_back(current_handler(signal_number));
    }
    return state;
}

TEST(RunCommandTest, AFailedStartLeavesTheSignalStateAsItWas) {
    const SignalState before = signal_state();
    CommandOptions options;
    options.unset_environment = {"QZ_NOT_SET"};
    // Fail the first allocation, then the second, and so on, until the run
    // needs no more than were allowed: every way out is taken once.
    for (int allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 1000) << "run_command never succeeded";
        const std::string command = "true";
        bool failed = false;
        int status = -1;
        allocations_before_failure = allowed;
        try {
            status = run_command(command, options);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        allocations_before_failure = -1;
        const SignalState after = signal_state();
        EXPECT_EQ(after.blocked, before.blocked) << "after " << allowed << " allocations";
        EXPECT_EQ(after.handlers, before.handlers) << "after " << allowed << " allocations";
        if (!failed) {
            EXPECT_EQ(status, 0);
            EXPECT_GT(allowed, 0) << "no allocation failed";
            break;
        }
    }
}

TEST(RunCommandTest, ACaughtSignalGoesToTheCommandsGroupAndTheRunWaitsForIt) {
    TempDir directory;
    const std::string record = directory / "wound-up";
    // The command and its background child are one group; the command sends
    // SIGTERM to us, traps it, and takes its time to wind up.
    const std::string script = "trap 'sleep 0.3; echo wound-up > " + shell_quote(record) +
                               "; exit 5' TERM; sleep 30 </dev/null >/dev/null 2>&1 & sleep 0.2; "
                               "kill -TERM \"$PPID\"; wait";
    const std::string status_record = directory / "status";
    const int status = wait_status_of_child([&script, &status_record]() {
        catch_interrupts();
        const int command_status = run_command("sh -c " + shell_quote(script));
        write_file(status_record,
                   std::to_string(command_status) + " " + std::to_string(interrupted_by()));
        return 0;
    });
    EXPECT_EQ(status, 0) << describe(status);
    EXPECT_EQ(read_file(status_record), std::to_string(5 << 8) + " " + std::to_string(SIGTERM));
    EXPECT_EQ(read_file(record), "wound-up\n");
}

}  // namespace
