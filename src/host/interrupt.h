// What Ctrl-C, SIGTERM and SIGHUP do to a run: instead of killing the
// bootstrap (and leaving its scratch directory behind), they are recorded,
// passed on to the command being waited for, and end the run as a failure.
#pragma once

#include <signal.h>
#include <sys/types.h>

/// Installs the recording handler for SIGINT, SIGTERM and SIGHUP, except for
/// those that were ignored when the process started (as under nohup), and
/// ignores SIGPIPE, so that a closed standard error cannot kill the run
/// before it has cleaned up.
void catch_interrupts();

/// Adds to `defaults` the signals that catch_interrupts() ignores but that
/// commands we start must receive with their default action.
void add_command_signal_defaults(sigset_t* defaults);

/// True once catch_interrupts() has installed the handler for SIGINT.
bool interrupts_caught();

/// The first signal caught since catch_interrupts(), or 0.
int interrupted_by();

/// While alive, names the child that a caught signal is forwarded to. A signal
/// that the terminal sent to the whole foreground group has reached the child
/// already and is not sent again.
class ChildRegistration {
  public:
    explicit ChildRegistration(pid_t child);
    ~ChildRegistration();
    ChildRegistration(const ChildRegistration&) = delete;
    ChildRegistration& operator=(const ChildRegistration&) = delete;
};
