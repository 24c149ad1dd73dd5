// The message sink through which every failure reaches the user.
#pragma once

#include <string>

/// A message sink: receives one complete message (no final newline) and
/// whether it is an error. Carries no context of its own.
using ReportFn = void (*)(const std::string& text, bool is_error);

/// The default sink: writes `text`, one line feed, and flushes, to standard
/// error when `is_error`, else to standard output. Write failures are ignored.
void report_message(const std::string& text, bool is_error);
