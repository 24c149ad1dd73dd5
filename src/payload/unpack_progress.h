// What the status line says while the payload unpacks.
#pragma once

#include <string>
#include <vector>

/// The forms of the unpack's status line, fullest first, for status_text()
/// to choose from by the terminal's width:
///   Unpacking the installer: <written> MB of <total> MB…
///   Unpacking: <written> MB of <total> MB…
///   <written> MB of <total> MB…
///   <written>/<total> MB…
/// `written` in whole megabytes rounded down, `total` rounded up, so that
/// the line never claims more than was done.
std::vector<std::string> unpack_progress_forms(unsigned long long written,
                                               unsigned long long total);
