/*
 * Checks that read_agent_url() returns the first line of a file byte for byte, and which failures
 * it reports. An empty result alone does not tell the outcomes apart: an empty or missing file
 * gives no message, while a file that cannot be opened or is not regular gives one. The tests
 * therefore clear RecordedReports before each call and look at its messages afterwards. The last
 * test needs a reader without root's rights, so it makes the call in a child and gets the result
 * back through a pipe.
 */
#include "payload/agent_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct UrlCase {
    const char* label;
    std::string content;
    std::string expected;
};

TEST(ReadAgentUrl, ReturnsTheFirstLineUntrimmed) {
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would be empty.
    const std::string binary("\x00\x01\x7f\x80\xfe\xff h", 8);
    const std::string megabyte(1 << 20, 'u');
    const std::vector<UrlCase> cases = {
        {"no line feed", "http://agent.example/a.zip", "http://agent.example/a.zip"},
        {"two lines", "http://agent.example/a\nhttp://agent.example/b\n", "http://agent.example/a"},
        {"crlf keeps the carriage return", "http://agent.example/a\r\n",
         "http://agent.example/a\r"},
        {"spaces kept", "  http://agent.example/a \t \n", "  http://agent.example/a \t "},
        {"empty file", "", ""},
        {"starts with a line feed", "\nhttp://agent.example/a\n", ""},
        {"binary bytes", binary + "\nsecond", binary},
        {"one mebibyte line", megabyte + "\nsecond", megabyte},
    };
    TempDir dir;
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one path, so write_file() has to replace what the case before left
        // there.
        const std::string path = dir / "installAgentURL.txt";
        write_file(path, c.content);
        RecordedReports::clear();
        EXPECT_EQ(read_agent_url(path, RecordedReports::sink), c.expected);
        EXPECT_TRUE(RecordedReports::messages.empty());
    }
}

TEST(ReadAgentUrl, MissingFileGivesEmptyWithoutMessage) {
    TempDir dir;
    RecordedReports::clear();
    EXPECT_EQ(read_agent_url(dir / "installAgentURL.txt", RecordedReports::sink), "");
    EXPECT_TRUE(RecordedReports::messages.empty());
}

TEST(ReadAgentUrl, AnythingButARegularFileIsReportedWithoutWaitingOnIt) {
    TempDir dir;
    // A FIFO's open would wait for a writer that never comes.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string device = dir / "device";
    // /dev/zero yields neither a line feed nor an end of file, so a search for the end of its
    // first line would not finish.
    ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
    const std::string directory = dir / "directory";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    for (const std::string& path : {fifo, device, directory}) {
        SCOPED_TRACE(path);
        RecordedReports::clear();
        EXPECT_EQ(read_agent_url(path, RecordedReports::sink), "");
        EXPECT_EQ(RecordedReports::texts(),
                  std::vector<std::string>{"Failed to open install agent URL file"});
    }
}

struct ChildRead {
    std::string path;
    int result_fd;
};

// Runs in the unprivileged child. Whatever it finds goes back through the
// pipe as "<url>\0" then "<E|I><text>\0" per message, so that the parent can
// compare the exact outcome rather than a bare pass/fail code.
int read_as_child(void* argument) {
    const ChildRead* job = static_cast<const ChildRead*>(argument);
    RecordedReports::clear();
    std::string outcome = read_agent_url(job->path, RecordedReports::sink);
    outcome += '\0';
    for (const auto& message : RecordedReports::messages) {
        outcome += message.second ? 'E' : 'I';
        outcome += message.first;
        outcome += '\0';
    }
    const char* data = outcome.data();
    std::size_t left = outcome.size();
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (left > 0) {
        const ssize_t written = write(job->result_fd, data, left);
        if (written <= 0) {
            return 1;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

TEST(ReadAgentUrl, UnreadableFileIsReported) {
    TempDir dir;
    // The unprivileged reader must be able to see the file, only not open it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "installAgentURL.txt";
    // Root can open a file even with mode 0000, so the read has to happen as another user.
    write_file(path, "http://agent.example/a.zip\n", 0000);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ChildRead job{path, fds[1]};
    // The parent reads the pipe only after this returns with the child's code, so the outcome must
    // fit in the pipe's buffer; the expected one is 40 bytes.
    const int code = run_as_nobody(read_as_child, &job);
    // Must come before the reading loop: while the parent holds a write end, read() would wait
    // instead of reporting the end.
    close(fds[1]);
    std::string outcome;
    char chunk[256];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) {
        outcome.append(chunk, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (code == -1 || code == 125) {
        GTEST_SKIP() << "cannot drop privileges to the user nobody here";
    }
    ASSERT_EQ(code, 0);
    // The leading zero byte ends an empty URL. It is built by count, since the literal "\0" would
    // convert to an empty string.
    const std::string expected =
        std::string(1, '\0') + "EFailed to open install agent URL file" + std::string(1, '\0');
    EXPECT_EQ(outcome, expected);
}

}  // namespace
