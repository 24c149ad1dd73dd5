// Shell command text built from fixed words and quoted values, and the runner.
#pragma once

#include <string>

/// Shell text that a POSIX shell reads back as exactly one word equal to
/// `value`, whatever bytes it holds.
std::string shell_quote(const std::string& value);

/// Command text for argv[1] .. argv[argc - 1]: each quoted and followed by one
/// space. "" when argc <= 1. argv[0] is never included.
std::string join_arguments(int argc, const char* const* argv);

/// Runs `command_text` with "sh -c" as the C library's system() does, sharing
/// our standard streams and environment, and returns the raw wait status: -1
/// when no process could be created, else the status from waitpid().
/// While it waits, SIGINT and SIGQUIT do not end this process.
int run_command(const std::string& command_text);
