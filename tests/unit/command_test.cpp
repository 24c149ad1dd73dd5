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

/// run_command() on shell text, for the tests whose command needs the
/// shell's own syntax; `values` follow as $1, $2, ...
int run_sh(const std::string& script, const std::vector<std::string>& values = {}) {
    std::vector<std::string> arguments = {"sh", "-c", script, "sh"};
    arguments.insert(arguments.end(), values.begin(), values.end());
    return run_command("/bin/sh", arguments);
}

/// The NUL-terminated words in `record`, as the recording script writes them.
std::vector<std::string> recorded_words(const std::string& record) {
    const std::string content = read_file(record);
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start < content.size()) {
        const std::string::size_type end = content.find('\0', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated word in the record";
            break;
        }
        words.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

/// Writes each argument after the first (the record's path), NUL-terminated.
constexpr char recording_script[] =
    "record=$1; shift; for word in \"$@\"; do printf '%s\\0' \"$word\"; done > \"$record\"";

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

TEST(RunCommandTest, EveryArgumentReachesTheProgramByteForByte) {
    // Values that a command line built for a shell would change, split,
    // expand or run, every byte alone and inside text, and arguments as long
    // as the kernel takes one (128 KiB with its NUL) adding up to 1 MiB.
    std::vector<std::string> values = hostile_values();
    for (int byte = 1; byte <= 255; ++byte) {
        const std::string alone(1, static_cast<char>(byte));
        values.push_back(alone);
        values.push_back("a" + alone + "z");
    }
    for (int i = 0; i < 8; ++i) {
        values.emplace_back(128 * 1024 - 1, static_cast<char>('a' + i));
    }
    TempDir directory;
    const std::string record = directory / "words";
    std::vector<std::string> arguments = {record};
    arguments.insert(arguments.end(), values.begin(), values.end());
    EXPECT_EQ(run_sh(recording_script, arguments), 0);
    EXPECT_EQ(recorded_words(record), values);
}

TEST(RunCommandTest, ProgramIsNeverLookedUpInPathAndArgumentZeroIsItsOwnName) {
    TempDir directory;
    const std::string bin = directory / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string record = directory / "record";
    write_file(bin + "/qz-recorder", "#!/bin/sh\nprintf '%s' \"$0\" > \"$1\"\n", 0755);
    write_file(bin + "/sh", "#!/bin/sh\nprintf '%s' \"$0\" > \"$1\"\n", 0755);
    const ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    // A PATH that offers a program by its name, or one in place of the shell,
    // is never asked.
    EXPECT_EQ(run_command("qz-recorder", {"qz-recorder", record}), 127 << 8);
    EXPECT_EQ(run_command("sh", {"sh", record}), 127 << 8);
    EXPECT_EQ(access(record.c_str(), F_OK), -1);
    // The name the program sees need not be the one it was found by.
    EXPECT_EQ(
        run_command("/bin/sh", {"sh", "-c", "printf '%s' \"$0\" > \"$1\"", "own name", record}), 0);
    EXPECT_EQ(read_file(record), "own name");
}

struct StatusCase {
    std::string program;
    std::vector<std::string> arguments;
    int status;
};

TEST(RunCommandTest, ReturnsTheRawWaitStatus) {
    // The shell must meet SIGTERM with its default action whatever the test
    // runner was started with.
    const ScopedDisposition term(SIGTERM, SIG_DFL);
    TempDir directory;
    write_file(directory / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
    const StatusCase cases[] = {
        {"/bin/true", {"true"}, 0},
        {"/bin/false", {"false"}, 1 << 8},
        {"/bin/sh", {"sh", "-c", "exit 3"}, 768},
        {"/bin/sh", {"sh", "-c", "exit 255"}, 255 << 8},
        // A program that cannot be found or started reads as a shell's
        // "not found", whatever the reason.
        {"qz-no-such-program-1b7e", {"qz-no-such-program-1b7e"}, 127 << 8},
        {"/nonexistent/qz/program", {"program"}, 127 << 8},
        {directory / "not-executable", {"not-executable"}, 127 << 8},
        {directory.path(), {"a directory"}, 127 << 8},
        // $$ is the command itself.
        {"/bin/sh", {"sh", "-c", "kill -TERM $$"}, SIGTERM},
        {"/bin/sh", {"sh", "-c", "kill -KILL $$"}, SIGKILL},
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(run_command(c.program, c.arguments), c.status) << c.program;
    }
}

TEST(RunCommandTest, CommandSeesTheEnvironment) {
    TempDir directory;
    const std::string value = "two words, 'quotes' and $dollar";
    const ScopedEnv variable("QZ_COMMAND_TEST_VALUE", value.c_str());
    const std::string record = directory / "value";
    EXPECT_EQ(run_sh("printf '%s' \"$QZ_COMMAND_TEST_VALUE\" > \"$1\"", {record}), 0);
    EXPECT_EQ(read_file(record), value);
}

TEST(RunCommandTest, CommandSharesOurInputOutputAndError) {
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
        _exit(run_sh("cat; printf 'to our error' >&2") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out_path), "from our input\n");
    EXPECT_EQ(read_file(err_path), "to our error");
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

TEST(RunCommandTest, CommandIsOurChildAndLeadsAGroupOfItsOwnInOurSession) {
    TempDir directory;
    const std::string record = directory / "stat";
    // The shell replaces itself with cat: the command's parent is us.
    ASSERT_EQ(run_sh("exec cat /proc/self/stat > \"$1\"", {record}), 0);
    const ProcessPlace place = place_from_stat(read_file(record));
    EXPECT_EQ(place.parent, getpid());
    EXPECT_EQ(place.group, place.pid);
    EXPECT_EQ(place.session, getsid(0));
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
            if (run_sh(std::string("kill -") + c.kill_name + " \"$PPID\"") != 0) {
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
        const std::string status_record = directory / "status";
        const int status = wait_status_of_child([&c, &record, &status_record]() {
            const ScopedDisposition before(SIGINT, c.before);
            write_file(status_record,
                       std::to_string(run_sh("kill -INT $$; printf survived > \"$1\"", {record})));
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
    // Fail the first allocation, then the second, and so on, until the run
    // needs no more than were allowed: every way out is taken once.
    for (int allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 1000) << "run_command never succeeded";
        const std::vector<std::string> arguments = {"true"};
        bool failed = false;
        int status = -1;
        allocations_before_failure = allowed;
        try {
            status = run_command("/bin/true", arguments);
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
    const std::string script =
        "trap 'sleep 0.3; echo wound-up > \"$1\"; exit 5' TERM; "
        "sleep 30 </dev/null >/dev/null 2>&1 & sleep 0.2; "
        "kill -TERM \"$PPID\"; wait";
    const std::string status_record = directory / "status";
    const int status = wait_status_of_child([&script, &record, &status_record]() {
        catch_interrupts();
        const int command_status = run_sh(script, {record});
        write_file(status_record,
                   std::to_string(command_status) + " " + std::to_string(interrupted_by()));
        return 0;
    });
    EXPECT_EQ(status, 0) << describe(status);
    EXPECT_EQ(read_file(status_record), std::to_string(5 << 8) + " " + std::to_string(SIGTERM));
    EXPECT_EQ(read_file(record), "wound-up\n");
}

}  // namespace
