#include "host/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace {

volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t child_pid = 0;
bool handler_on_sigint = false;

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
}

bool interrupts_caught() { return handler_on_sigint; }

int interrupted_by() { return caught_signal; }

ChildRegistration::ChildRegistration(pid_t child) { child_pid = child; }

ChildRegistration::~ChildRegistration() { child_pid = 0; }
