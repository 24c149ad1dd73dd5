#include "host/command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/file.h"
#include "host/interrupt.h"
#include "host/trace.h"
#include "shown_text.h"

namespace {

/// Whether this process's group may hand the terminal `tty` over: it is the
/// terminal's foreground group. Never for a background job.
bool in_foreground(int tty) {
    return tty >= 0 && tcgetpgrp(tty) == getpgrp();
}

/// The child between fork() and exec: async-signal-safe calls only.
[[noreturn]] void start_child(const char* program, char* const* arguments, int tty,
                              bool give_terminal, const CommandSignals& signals) {
    // Also done by the parent, whichever of the two runs first.
    setpgid(0, 0);
    if (give_terminal) {
        tcsetpgrp(tty, getpid());  // SIGTTOU is still blocked here
    }
    signals.prepare_child();
    // execv, not execvp: the program is named by its path, and no PATH of
    // the user's (nor the C library's default search) can put another one
    // in its place.
    execv(program, arguments);
    _exit(127);  // a program that cannot be found or started reads as a shell's "not found"
}

/// The first `shown` arguments separated by spaces, in quotes, and how many
/// more there are, for the trace only: never run.
std::string arguments_for_trace(const std::vector<std::string>& arguments, std::size_t shown) {
    std::string text;
    const std::size_t count = std::min(shown, arguments.size());
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : " ") + shown_text(arguments[i]);
    }
    text = "\"" + text + "\"";
    if (count < arguments.size()) {
        const std::size_t more = arguments.size() - count;
        text += " and " + std::to_string(more) + (more == 1 ? " argument" : " arguments") +
                " not shown";
    }
    return text;
}

}  // namespace

bool ended_by_signal(int status) {
    // -1 has its low seven bits set as well, so it counts as abnormal too.
    return (status & 0x7f) != 0;
}

int exit_code(int status) {
    return (status >> 8) & 0xff;
}

int run_command(const std::string& program, const std::vector<std::string>& arguments,
                std::size_t shown_arguments) {
    // Everything the child needs is made before fork(): it may only make
    // system calls.
    std::vector<char*> argument_vector;
    argument_vector.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argument_vector.push_back(const_cast<char*>(argument.c_str()));
    }
    argument_vector.push_back(nullptr);
    // Our controlling terminal, if we have one (whatever our standard streams
    // are). Only its process group is asked and set, never read or written:
    // opened without waiting, as a serial line without carrier would have it.
    const Descriptor tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));

    const CommandSignals signals;
    bool gave_terminal = in_foreground(tty.get());
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        start_child(program.c_str(), argument_vector.data(), tty.get(), gave_terminal, signals);
    }
    // As shells do, in both processes, so that neither forwarding nor the
    // terminal depends on which one runs first.
    setpgid(child, child);
    if (gave_terminal) {
        tcsetpgrp(tty.get(), child);
    }

    int status = -1;
    for (;;) {
        status = signals.wait(child, child);
        if (status == -1 || !WIFSTOPPED(status)) {
            break;
        }
        // The command was stopped (Ctrl-Z, or a read from the terminal while
        // in the background): stop with it, as job-control shells do, so that
        // our job shows as stopped; once we are continued, continue it, with
        // the terminal when we have it.
        if (gave_terminal) {
            tcsetpgrp(tty.get(), getpgrp());
        }
        signals.stop_self();
        gave_terminal = in_foreground(tty.get());
        if (gave_terminal) {
            tcsetpgrp(tty.get(), child);
        }
        kill(-child, SIGCONT);
    }
    if (gave_terminal) {
        tcsetpgrp(tty.get(), getpgrp());
    }
    // Only built when traced: the agent's arguments may run to megabytes.
    if (tracing()) {
        trace("ran " + shown_text(program) + " as " +
              arguments_for_trace(arguments, shown_arguments) + ": " +
              (ended_by_signal(status) ? "ended by signal " + std::to_string(status & 0x7f)
                                       : "exit status " + std::to_string(exit_code(status))));
    }
    return status;
}
