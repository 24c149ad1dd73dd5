// Shell command text built from fixed words and quoted values, and the runner.
#pragma once

#include <functional>
#include <string>
#include <vector>

/// Shell text that a POSIX shell reads back as exactly one word equal to
/// `value`, whatever bytes it holds.
std::string shell_quote(const std::string& value);

/// Command text for argv[1] .. argv[argc - 1]: each quoted and followed by one
/// space. "" when argc <= 1. argv[0] is never included.
std::string join_arguments(int argc, const char* const* argv);

/// How run_command() places a command.
struct CommandOptions {
    /// The command may talk to the user (the install agent): it shares our
    /// standard input and, when we are the terminal's foreground process
    /// group, gets the terminal for its run, so it can prompt and Ctrl-C and
    /// Ctrl-Z reach it and its children. Otherwise (our own unzip and rm) it
    /// reads /dev/null and runs in a session of its own without a controlling
    /// terminal, so it can never ask the user anything.
    bool interactive = false;
    /// Names of environment variables that the command runs without.
    std::vector<std::string> unset_environment;
    /// Called about four times a second while the command runs, so that a
    /// long step can show it is alive (see StatusLine); nothing when empty.
    std::function<void()> while_waiting;
};

/// Options for our own unzip commands: not interactive, and without the
/// variables from which unzip takes extra options (unzip_option_variables).
CommandOptions unzip_command_options();

/// Runs `command_text` with "/bin/sh -c" as the C library's system() does,
/// sharing our standard output and error and (less what `options` removes)
/// our environment, and returns the raw wait status: -1 when no process
/// could be created, else the status from waitpid().
///
/// `command_text` must be one simple command (words and redirections, no
/// `;`, `&&`, `|` or `&`): the shell replaces itself with it (`exec`), so the
/// process waited for and signalled is the command itself. Wrap anything
/// else in `sh -c '...'`.
///
/// The command leads a process group of its own. A SIGINT, SIGTERM or SIGHUP
/// that this process receives while it waits is recorded (interrupted_by())
/// and sent to that group only; run_command() still waits for the command to
/// end, so the caller cleans up only after it. The command starts with our
/// original signal mask and the default action for each signal that we
/// changed, except those that were ignored when we started. Throws
/// std::bad_alloc when the command cannot be built; the signal state is then
/// as it was.
int run_command(const std::string& command_text, const CommandOptions& options = {});
