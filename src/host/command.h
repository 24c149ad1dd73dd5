// Running a program with an argument vector, as a child that we wait for:
// the install agent's shell, the one program a run starts. No command line is
// ever built for a shell: every argument reaches the program byte for byte,
// whatever it holds and however long it is.
#pragma once

#include <string>
#include <vector>

/// Runs `program` with the argument vector `arguments` (arguments[0] is the
/// name the program sees as its own) and waits for it. `program` is a path
/// (the agent's shell is started as /bin/sh), executed as it is: it is never
/// looked up in PATH, and a name without a "/" is one in the working
/// directory. The
/// command shares our standard streams and environment and may talk to the
/// user: when we are the terminal's foreground process group it gets the
/// terminal for its run, so it can prompt and Ctrl-C and Ctrl-Z reach it and
/// its children. A command that stops (Ctrl-Z) stops us with it, and is
/// continued with us. Returns the raw
/// wait status: -1 when no process could be created, exit status 127 when
/// the program cannot be found or started, else the status from waitpid().
///
/// The command leads a process group of its own. A SIGINT, SIGTERM or SIGHUP
/// that this process receives while it waits is recorded (interrupted_by())
/// and sent to that group only; run_command() still waits for the command to
/// end, so the caller cleans up only after it. The command starts with our
/// original signal mask and the default action for each signal that we
/// changed, except those that were ignored when we started. Throws
/// std::bad_alloc when the argument vector cannot be built; the signal state
/// is then as it was.
///
/// The trace (QZ_BOOTSTRAP_TRACE) shows the first `shown_arguments` of
/// `arguments` and counts the others: the user's arguments to the agent may
/// hold secrets (a licence key).
int run_command(const std::string& program, const std::vector<std::string>& arguments,
                std::size_t shown_arguments = static_cast<std::size_t>(-1));

/// Whether a wait status from run_command() says that the command did not
/// exit normally (a signal ended it, or no process could be created).
bool ended_by_signal(int status);

/// The exit code in a wait status from run_command().
int exit_code(int status);
