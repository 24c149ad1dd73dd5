// The checker's findings: one row per check, printed as a table.
#pragma once

#include <string>
#include <vector>

/// How a check came out. Only `failed` makes the checker's run fail: a
/// warning names something to fix before it hurts, `skipped` a check that
/// does not apply or could not be made after an earlier failure, `info` a
/// measurement with nothing to judge.
enum class Outcome { pass, warn, failed, skipped, info };

/// One check's row: its name, outcome and what was seen.
struct CheckRow {
    std::string name;
    Outcome outcome = Outcome::pass;
    std::string detail;
};

/// The word shown for `outcome`: "pass", "warn", "FAIL", "skip" or "info".
const char* outcome_word(Outcome outcome);

/// The rows as a text table with a heading line: the name and outcome
/// columns padded to their widest entry, the detail last, one line per row.
/// The checks insert a server's text into a detail through shown_text(); a
/// control byte left in a cell all the same is shown as '?', so that no
/// cell can break the table or drive the terminal.
std::string format_table(const std::vector<CheckRow>& rows);

/// True when no row failed.
bool all_passed(const std::vector<CheckRow>& rows);
