// A line on the terminal that shows a long step is alive, and leaves nothing
// behind when the step ends.
#pragma once

#include <string>
#include <vector>

/// True when a status line may be drawn: standard error is a terminal and
/// TERM names a terminal that can move the cursor back and clear a line, that
/// is, TERM is set, not empty and not "dumb". Anything else (a pipe, a file,
/// CI, an editor's shell, a terminal without TERM) gets no status line, so
/// standard error there holds our messages alone.
bool status_line_wanted();

/// What a status line shows on a terminal `width` columns wide, given the
/// `forms` of its text from the fullest to the shortest: the first form that
/// takes fewer columns than the terminal has (so that it never reaches the
/// last column, where the terminal would wrap), or else the last form cut to
/// that many columns. The forms are chosen so that the part that changes
/// comes first in the short ones, and a cut never hides it. A `width` of 0
/// (not known) gets the first form whole. A UTF-8 sequence counts as one
/// column and is never cut in two.
std::string status_text(const std::vector<std::string>& forms, unsigned width);

/// One status line on standard error for one step: nothing during the step's
/// first second (a quick step shows nothing), then redrawn in place at most
/// four times a second, and erased when the step ends or the object goes
/// away. Draws nothing at all unless status_line_wanted() held when it was
/// made.
///
/// The cursor is left at the start of the line, not after its text: a
/// terminal that rewraps its lines when it is made narrower keeps the cursor
/// at the start of the rewrapped line, so the next drawing or the erase can
/// clear every row the old text now takes (a terminal that cuts its lines
/// instead leaves the one row); and the "^C" that the terminal echoes on
/// Ctrl-C lands over the start of the text, never past the last column into
/// a row of its own that a "\r" could not reach.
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

    /// Draws status_text(forms, the terminal's width now) over the previous
    /// text when due(); otherwise does nothing. The width is read at every
    /// drawing, so a resized terminal gets the form that fits it.
    void draw(const std::vector<std::string>& forms);

    /// Erases what was drawn, if anything, at the terminal's width now; the
    /// next draw() starts afresh.
    void clear();

    /// Seconds since the object was made.
    double elapsed_seconds() const;

  private:
    /// Text that erases the last drawing on a terminal `width` columns wide.
    std::string erasing(unsigned width) const;

    bool wanted_;
    bool shown_ = false;
    double started_;
    double drawn_ = 0;
    /// Columns that the last drawing took.
    std::size_t drawn_columns_ = 0;
};
