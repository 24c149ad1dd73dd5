/*
 * Runs report_message in a forked child whose standard output and error are redirected to files,
 * then compares those files and the child's wait status with what is expected. The tests pass a
 * callable to capture(), which redirects, buffers, runs it and reads the files back into a
 * Captured. Since the child ends without flushing, text left in a stdio buffer is missing from the
 * result. With both streams merged into one file, the order between them can be checked too.
 */
#include "report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>

#include "test_support.h"

namespace {

static_assert(std::is_same<decltype(&report_message), ReportFn>::value,
              "report_message is usable wherever a sink is expected");

// The status is the raw value from waitpid(), so 0 means a normal exit with code 0, while
// _exit(120) gives 120 * 256 = 30720. It stays -1 if fork() fails, which the checks against 0 then
// catch.
struct Captured {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs `body` in a forked child whose standard output and error go to files
/// (the same file when `merged`), both fully buffered, and which ends with
/// _exit(): whatever `body` leaves unflushed is lost, so only what it flushed
/// itself is captured.
Captured capture(const TempDir& directory, const std::function<void()>& body, bool merged = false) {
    const std::string out_path = directory / "stdout";
    const std::string err_path = merged ? out_path : directory / "stderr";
    // The child inherits a copy of the stdio buffers; pending test output would otherwise be
    // flushed into the captured file by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // When merged, both streams share one open file and so one offset; two separate opens
        // would each start at 0 and overwrite each other.
        const int err = merged ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(120);
        }
        static char out_buffer[BUFSIZ];
        static char err_buffer[BUFSIZ];
        std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
        // Standard error is unbuffered by default, which would hide a missing flush.
        std::setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
        body();
        // The child must end here: returning would let it carry on with the remaining tests as a
        // second process.
        _exit(0);
    }
    Captured result;
    if (child > 0) {
        waitpid(child, &result.status, 0);
        result.out = read_file(out_path);
        result.err = merged ? std::string() : read_file(err_path);
    }
    return result;
}

struct ReportCase {
    const char* name;
    std::string text;
    bool is_error;
    std::string expected_out;
    std::string expected_err;
};

TEST(ReportMessageTest, WritesTheTextAndOneLineFeedToExactlyOneStream) {
    const std::string long_text(100000, 'x');
    // The NUL cases give explicit lengths, since a plain literal would end at "a". The format
    // directives must come out literally, so the text can't serve as a printf format.
    const ReportCase cases[] = {
        {"message", "Downloading.", false, "Downloading.\n", ""},
        {"error", "Installation failed.", true, "", "Installation failed.\n"},
        {"empty message", "", false, "\n", ""},
        {"empty error", "", true, "", "\n"},
        {"blank line inside", "first\n\nthird", true, "", "first\n\nthird\n"},
        {"format directives", "100% %s %d %n", false, "100% %s %d %n\n", ""},
        {"NUL byte inside", std::string("a\0b", 3), true, "", std::string("a\0b\n", 4)},
        {"larger than a buffer", long_text, false, long_text + "\n", ""},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        const Captured captured = capture(directory, [&c] { report_message(c.text, c.is_error); });
        EXPECT_EQ(captured.status, 0);
        EXPECT_EQ(captured.out, c.expected_out);
        EXPECT_EQ(captured.err, c.expected_err);
    }
}

// Exit status 0 shows that a failed write neither ends the child nor stops the next message from
// reaching the other stream.
TEST(ReportMessageTest, FailedWritesAreIgnored) {
    struct Case {
        const char* name;
        void (*break_standard_output)();
    };
    const Case cases[] = {
        {"standard output closed", [] { close(1); }},
        {"standard output on a full device",
         [] {
             const int full = open("/dev/full", O_WRONLY);
             if (full < 0 || dup2(full, 1) < 0) {
                 _exit(121);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        const Captured captured = capture(directory, [&c] {
            c.break_standard_output();
            report_message("lost", false);
            report_message("still reported", true);
        });
        EXPECT_EQ(captured.status, 0);
        EXPECT_EQ(captured.out, "");
        EXPECT_EQ(captured.err, "still reported\n");
    }
}

TEST(ReportMessageTest, EmbeddedBlankLineComesOutAsThreeLines) {
    TempDir directory;
    const Captured captured = capture(directory, [] { report_message("one\n\nthree", false); });
    EXPECT_EQ(captured.out, "one\n\nthree\n");
    EXPECT_EQ(std::count(captured.out.begin(), captured.out.end(), '\n'), 3);
    EXPECT_EQ(captured.err, "");
}

// The pending text has no line feed and sits in the stdout buffer, so the order holds only if that
// buffer is flushed before the error is written.
TEST(ReportMessageTest, ErrorFollowsWhatWasAlreadyWrittenToStandardOutput) {
    TempDir directory;
    const Captured captured = capture(
        directory,
        [] {
            std::fputs("pending output ", stdout);
            report_message("then the error", true);
        },
        /*merged=*/true);
    EXPECT_EQ(captured.status, 0);
    EXPECT_EQ(captured.out, "pending output then the error\n");
}

// Were "one" left in its buffer until the next plain message, the file would read two, one, three.
TEST(ReportMessageTest, SuccessiveMessagesKeepTheirOrder) {
    TempDir directory;
    const Captured captured = capture(
        directory,
        [] {
            report_message("one", false);
            report_message("two", true);
            report_message("three", false);
        },
        /*merged=*/true);
    EXPECT_EQ(captured.out, "one\ntwo\nthree\n");
}

}  // namespace
