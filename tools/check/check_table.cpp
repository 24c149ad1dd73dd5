/*
 * Lays out check rows as aligned text and derives the overall verdict from them. format_table()
 * goes over the rows twice, first to find the column widths and then to write, and cleans cells
 * the same way both times so that the widths fit what is written.
 */
#include "check_table.h"

#include <algorithm>
#include <cstddef>

namespace {

/// `text` with every control byte (and DEL) replaced by '?': the last guard
/// of the table's one line per row, for a text that did not come through
/// shown_text().
std::string printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
        // A plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, compare
        // below 0x20 and become '?'.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    return shown;
}

void append_padded(std::string* line, const std::string& cell, std::size_t width) {
    *line += cell;
    // `width` must be at least the cell's size, or the unsigned subtraction wraps. "pass" in a
    // column of 6 gets 6 - 4 + 2 = 4 spaces.
    line->append(width - cell.size() + 2, ' ');
}

}  // namespace

const char* outcome_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::pass:
            return "pass";
        case Outcome::warn:
            return "warn";
        case Outcome::failed:
            return "FAIL";
        case Outcome::skipped:
            return "skip";
        case Outcome::info:
            return "info";
    }
    return "?";
}

std::string format_table(const std::vector<CheckRow>& rows) {
    const std::string name_heading = "check";
    const std::string outcome_heading = "status";
    std::size_t name_width = name_heading.size();
    std::size_t outcome_width = outcome_heading.size();
    for (const CheckRow& row : rows) {
        // Starting from the heading's size keeps the heading within its own column. Sizes count
        // bytes, so a name with multibyte characters is padded short on screen.
        name_width = std::max(name_width, printable(row.name).size());
        outcome_width = std::max(outcome_width, std::string(outcome_word(row.outcome)).size());
    }
    std::string table;
    append_padded(&table, name_heading, name_width);
    append_padded(&table, outcome_heading, outcome_width);
    table += "detail\n";
    for (const CheckRow& row : rows) {
        append_padded(&table, printable(row.name), name_width);
        append_padded(&table, outcome_word(row.outcome), outcome_width);
        table += printable(row.detail) + "\n";
    }
    return table;
}

bool all_passed(const std::vector<CheckRow>& rows) {
    // An empty list passes, and so do rows that warn or were skipped.
    return std::none_of(rows.begin(), rows.end(),
                        [](const CheckRow& row) { return row.outcome == Outcome::failed; });
}
