#include "host/status_line.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr double quiet_seconds = 1.0;
constexpr double redraw_seconds = 0.25;
/// Carriage return, then the terminal's "erase to end of line" (ANSI EL).
constexpr char erase_line[] = "\r\033[K";

double now_seconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// write() all of `text` to standard error, ignoring failures: a status line
/// that cannot be shown must not change the run.
void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

/// `text` cut to fewer columns than the terminal has, so that it never wraps
/// (a wrapped line could not be erased with one "\r"). A UTF-8 sequence
/// counts as one column and is never cut in two.
std::string fitted(const std::string& text) {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) {
        return text;
    }
    const std::size_t columns = size.ws_col - 1u;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
        if (!continuation && ++used > columns) {
            return text.substr(0, i);
        }
    }
    return text;
}

}  // namespace

bool status_line_wanted() {
    const char* terminal = getenv("TERM");
    return isatty(STDERR_FILENO) == 1 && terminal != nullptr && terminal[0] != '\0' &&
           strcmp(terminal, "dumb") != 0;
}

StatusLine::StatusLine() : wanted_(status_line_wanted()), started_(now_seconds()) {}

StatusLine::~StatusLine() {
    clear();
}

bool StatusLine::due() const {
    if (!wanted_) {
        return false;
    }
    const double now = now_seconds();
    return now - started_ >= quiet_seconds && (!shown_ || now - drawn_ >= redraw_seconds);
}

void StatusLine::draw(const std::string& text) {
    if (!due()) {
        return;
    }
    write_all(erase_line + fitted(text));
    shown_ = true;
    drawn_ = now_seconds();
}

void StatusLine::clear() {
    if (shown_) {
        write_all(erase_line);
        shown_ = false;
    }
}

double StatusLine::elapsed_seconds() const {
    return now_seconds() - started_;
}
