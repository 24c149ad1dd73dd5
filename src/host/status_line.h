// A line on the terminal that shows a long step is alive, and leaves nothing
// behind when the step ends.
#pragma once

#include <string>

/// True when a status line may be drawn: standard error is a terminal and
/// TERM names a terminal that can move the cursor back and clear a line, that
/// is, TERM is set, not empty and not "dumb". Anything else (a pipe, a file,
/// CI, an editor's shell, a terminal without TERM) gets no status line, so
/// standard error there holds our messages alone.
bool status_line_wanted();

/// One status line on standard error for one step: nothing during the step's
/// first second (a quick step shows nothing), then redrawn in place at most
/// four times a second, and erased ("\r" and clear to end of line) when the
/// step ends or the object goes away. Draws nothing at all unless
/// status_line_wanted() held when it was made.
class StatusLine {
  public:
    StatusLine();
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    /// True when a call to draw() now would show something: the line is
    /// wanted, the step has run for a second, and the last drawing is a
    /// quarter of a second old.
    bool due() const;

    /// Draws `text` over the previous text, cut to the terminal's width so
    /// that it never wraps, when due(); otherwise does nothing.
    void draw(const std::string& text);

    /// Erases what was drawn, if anything; the next draw() starts afresh.
    void clear();

    /// Seconds since the object was made.
    double elapsed_seconds() const;

  private:
    bool wanted_;
    bool shown_ = false;
    double started_;
    double drawn_ = 0;
};
