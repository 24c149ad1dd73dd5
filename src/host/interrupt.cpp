#include "host/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace {

volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t child_pid = 0;
bool handler_on_sigint = false;
bool sigpipe_ignored_by_us = false;

void record_signal(int signal_number, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code <= 0 && info->si_pid == getpid()) {
        return;  // our own forwarding, coming back to us through the group
    }
    if (caught_signal == 0) {
        caught_signal = signal_number;
    }
    // si_code <= 0 means kill() or sigqueue() from a process; SI_KERNEL means
    // the terminal sent it to the whole foreground group, child included.
    const pid_t child = child_pid;
    if (child <= 0 || info == nullptr || info->si_code > 0) {
        return;
    }
    // As the leader of our own process group (a job of an interactive shell),
    // everything in the group is ours, so the signal reaches the whole command
    // (the agent and whatever it started), not just the shell that runs it.
    if (getpgrp() == getpid()) {
        kill(0, signal_number);
    } else {
        kill(child, signal_number);
    }
}

}  // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_sigaction = record_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
        if (signal_number == SIGINT) {
            handler_on_sigint = true;
        }
    }

    struct sigaction pipe {};
    sigaction(SIGPIPE, nullptr, &pipe);
    if (!(pipe.sa_flags & SA_SIGINFO) && pipe.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
        sigpipe_ignored_by_us = true;
    }
}

void add_command_signal_defaults(sigset_t* defaults) {
    // An ignored disposition survives exec; a pipeline in the agent relies on
    // SIGPIPE ending its writers.
    if (sigpipe_ignored_by_us) {
        sigaddset(defaults, SIGPIPE);
    }
}

bool interrupts_caught() {
    return handler_on_sigint;
}

int interrupted_by() {
    return caught_signal;
}

ChildRegistration::ChildRegistration(pid_t child) {
    child_pid = child;
}

ChildRegistration::~ChildRegistration() {
    child_pid = 0;
}
