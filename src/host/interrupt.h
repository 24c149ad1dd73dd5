// What Ctrl-C, SIGTERM and SIGHUP do to a run: instead of killing the
// bootstrap (and leaving its scratch directory behind), they are recorded,
// passed on to the command being waited for, and end the run as a failure.
//
// This module owns every signal disposition and mask of the process. Its
// handler only records; everything else (passing a signal on, stopping along
// with a stopped command) happens in ordinary code while a command is waited
// for, with the signals blocked except inside sigsuspend().
#pragma once

#include <signal.h>
#include <sys/types.h>


/// Installs the recording handler for SIGINT, SIGTERM and SIGHUP, except for
/// those that were ignored when the process started (as under nohup), and
/// ignores SIGPIPE, so that a closed standard error cannot kill the run
/// before it has cleaned up. Outside of command runs the signals stay
/// deliverable, so that interrupted_by() sees them during a download or a
/// wait for the cache lock. Any thread may take one (libcurl's resolver
/// thread, the archive's digest): the handler only records, so each wait
/// asks interrupted_by() instead of relying on being woken, at least once a
/// second (libcurl's progress function, the lock wait's polling, every
/// block unpacked).
void catch_interrupts();

/// True once catch_interrupts() has installed the handler for SIGINT.
bool interrupts_caught();

/// The first signal caught since catch_interrupts(), or 0.
int interrupted_by();

/// The signal state of one command run, from before its process is created
/// until it has been waited for; restored on every way out, exceptions
/// included. While alive: SIGINT, SIGTERM, SIGHUP, SIGCHLD and SIGTTOU are
/// blocked (so no signal is lost before the command's process group exists,
/// and so a process outside the terminal's foreground group may hand the
/// terminal over); SIGQUIT is ignored, and so is SIGINT when the process does
/// not catch interrupts, as the C library's system() does while it waits.
class CommandSignals {
  public:
    CommandSignals();
    ~CommandSignals();
    CommandSignals(const CommandSignals&) = delete;
    CommandSignals& operator=(const CommandSignals&) = delete;

    /// In the child between fork() and exec: gives the default action back to
    /// every signal this process changed, except those that were ignored when
    /// it started (nohup's SIGHUP stays ignored), and restores the mask the
    /// process had before this object. Async-signal-safe; call it last.
    void prepare_child() const;

    /// Waits until `child` ends or stops, and returns the wait status (-1
    /// when waitpid() fails). Each SIGINT, SIGTERM or SIGHUP that arrives
    /// meanwhile is recorded and sent to the process group `group` only,
    /// never to our own group, which may hold processes that are not ours
    /// (the `tee` of `installer | tee log`).
    int wait(pid_t child, pid_t group) const;

    /// Stops this process with SIGTSTP at its default action, as the terminal
    /// would have stopped it, and returns once it is continued. A process in
    /// an orphaned process group, which nobody could continue, is not stopped.
    void stop_self() const;

  private:
    sigset_t saved_mask_{};
    struct sigaction saved_int_ {};
    struct sigaction saved_quit_ {};
    struct sigaction saved_chld_ {};
    bool int_replaced_ = false;
    // Signals that the child resets to their default action, chosen before
    // fork() so that the child only makes system calls.
    int child_defaults_[8] = {};
    int child_default_count_ = 0;
};
