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
/// Save the cursor (DECSC), and put it back where it was saved (DECRC).
constexpr char save_cursor[] = "\0337";
constexpr char restore_cursor[] = "\0338";
/// One row down without scrolling (ANSI CUD), and erase that row to its end.
constexpr char erase_row_below[] = "\033[B\033[K";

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

/// The terminal's width in columns now, or 0 when it cannot be told.
unsigned terminal_width() {
    struct winsize size {};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0u;
}

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

/// Columns that `text` takes: one for each character, whatever its length
/// in UTF-8.
std::size_t columns_of(const std::string& text) {
    std::size_t columns = 0;
    for (const char byte : text) {
        columns += is_continuation(byte) ? 0 : 1;
    }
    return columns;
}

/// `text` cut to at most `columns` columns, never inside a UTF-8 sequence.
std::string cut_to(const std::string& text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(text[i]) && ++used > columns) {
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

std::string status_text(const std::vector<std::string>& forms, unsigned width) {
    if (forms.empty()) {
        return std::string();
    }
    if (width == 0) {
        return forms.front();
    }
    const std::size_t columns = width - 1u;
    for (const std::string& form : forms) {
        if (columns_of(form) <= columns) {
            return form;
        }
    }
    return cut_to(forms.back(), columns);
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

void StatusLine::draw(const std::vector<std::string>& forms) {
    if (!due()) {
        return;
    }
    const unsigned width = terminal_width();
    const std::string text = status_text(forms, width);
    write_all(erasing(width) + text + "\r");
    shown_ = true;
    drawn_ = now_seconds();
    drawn_columns_ = columns_of(text);
}

void StatusLine::clear() {
    if (shown_) {
        write_all(erasing(terminal_width()));
        shown_ = false;
        drawn_columns_ = 0;
    }
}

std::string StatusLine::erasing(unsigned width) const {
    std::string text = erase_line;
    // A terminal made narrower since the last drawing may have rewrapped it
    // onto the rows below the cursor; those are cleared too, the cursor put
    // back where it was (moving down never scrolls, so the saved place still
    // holds). A terminal that cut the line instead has nothing of ours there:
    // the cursor is on the last line of output, so those rows are blank.
    if (width > 0 && drawn_columns_ > width) {
        text += save_cursor;
        for (std::size_t row = 0; row < (drawn_columns_ - 1) / width; ++row) {
            text += erase_row_below;
        }
        text += restore_cursor;
    }
    return text;
}

double StatusLine::elapsed_seconds() const {
    return now_seconds() - started_;
}
