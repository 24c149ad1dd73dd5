#include "payload/payload_size.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/command.h"

namespace {

/// Both ends of a pipe, closed when released. Only the write end is passed to
/// the commands we run; the read end stays ours.
class Pipe {
  public:
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            read_end_ = ends[0];
            write_end_ = ends[1];
            if (fcntl(write_end_, F_SETFD, 0) != 0) {
                close_write_end();
            }
        }
    }
    ~Pipe() {
        close_write_end();
        if (read_end_ >= 0) {
            close(read_end_);
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool ok() const { return read_end_ >= 0 && write_end_ >= 0; }
    int write_end() const { return write_end_; }

    void close_write_end() {
        if (write_end_ >= 0) {
            close(write_end_);
            write_end_ = -1;
        }
    }

    /// Up to `limit` bytes of what was written, once every writer is gone.
    std::string read_all(std::size_t limit) {
        std::string text;
        char buffer[512];
        while (text.size() < limit) {
            const ssize_t got = read(read_end_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

  private:
    int read_end_ = -1;
    int write_end_ = -1;
};

/// The number at `*cursor` (digits only), advancing past it; false when none.
bool read_number(const char** cursor, unsigned long long* value) {
    if (!std::isdigit(static_cast<unsigned char>(**cursor))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    *value = std::strtoull(*cursor, &end, 10);
    if (errno == ERANGE) {
        return false;
    }
    *cursor = end;
    return true;
}

bool skip(const char** cursor, const char* word) {
    const std::size_t length = std::strlen(word);
    if (std::strncmp(*cursor, word, length) != 0) {
        return false;
    }
    *cursor += length;
    return true;
}

// zipinfo writes only this line for -t; the pipe never holds more than a few
// lines, so the command cannot block on a full pipe while we wait for it.
const std::size_t output_limit = 4096;

}  // namespace

bool parse_zipinfo_totals(const std::string& text, ArchiveTotals* totals) {
    const char* cursor = text.c_str();
    ArchiveTotals read;
    if (!read_number(&cursor, &read.files) ||
        !(skip(&cursor, " files, ") || skip(&cursor, " file, ")) ||
        !read_number(&cursor, &read.bytes) || !skip(&cursor, " bytes uncompressed")) {
        return false;
    }
    *totals = read;
    return true;
}

unsigned long long bytes_needed(const ArchiveTotals& totals, unsigned long long block_size) {
    if (block_size != 0 && totals.files > ULLONG_MAX / block_size) {
        return ULLONG_MAX;
    }
    const unsigned long long slack = totals.files * block_size;
    return totals.bytes > ULLONG_MAX - slack ? ULLONG_MAX : totals.bytes + slack;
}

int measure_archive(const std::string& archive_path, ArchiveTotals* totals, bool* measured) {
    *measured = false;
    Pipe output;
    if (!output.ok()) {
        // Without a pipe the size stays unknown; the exit status still counts.
        return run_command("unzip", {"unzip", "-Zt", archive_path}, unzip_command_options());
    }
    // The shell only redirects: the archive's name is its argument, never text.
    const int status = run_command(
        "/bin/sh",
        {"sh", "-c", "exec unzip -Zt \"$1\" >/proc/self/fd/" + std::to_string(output.write_end()),
         "sh", archive_path},
        unzip_command_options());
    output.close_write_end();
    const std::string text = output.read_all(output_limit);
    if (status == 0) {
        *measured = parse_zipinfo_totals(text, totals);
    }
    return status;
}
