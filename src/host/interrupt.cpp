#include "host/interrupt.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// Written only by record_signal(); read and cleared by ordinary code while
// the signals are blocked.
volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t pending_interrupt = 0;
volatile sig_atomic_t pending_terminate = 0;
volatile sig_atomic_t pending_hangup = 0;

bool handler_installed = false;
bool handler_on_sigint = false;
// What the process started with, before catch_interrupts() changed anything:
// a signal ignored then stays ignored for every command.
bool started_ignoring_int = false;
bool started_ignoring_term = false;
bool started_ignoring_hup = false;
bool started_ignoring_pipe = false;

volatile sig_atomic_t* pending_flag(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return &pending_interrupt;
        case SIGTERM:
            return &pending_terminate;
        case SIGHUP:
            return &pending_hangup;
        default:
            return nullptr;
    }
}

/// Records only: passing the signal on happens in CommandSignals::wait().
void record_signal(int signal_number) {
    if (caught_signal == 0) {
        caught_signal = signal_number;
    }
    volatile sig_atomic_t* flag = pending_flag(signal_number);
    if (flag != nullptr) {
        *flag = 1;
    }
}

/// SIGCHLD's default action discards it, which would not end sigsuspend().
void note_child(int) {}

bool is_ignored(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

struct sigaction action_with(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    return action;
}

/// Whether `signal_number` was ignored before this process changed it;
/// `current` is its disposition just before the command run changed it.
bool ignored_before_us(int signal_number, const struct sigaction& current) {
    if (handler_installed) {
        switch (signal_number) {
            case SIGINT:
                return started_ignoring_int;
            case SIGTERM:
                return started_ignoring_term;
            case SIGHUP:
                return started_ignoring_hup;
            case SIGPIPE:
                return started_ignoring_pipe;
            default:
                break;
        }
    }
    return is_ignored(current);
}

sigset_t set_of(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : signals) {
        sigaddset(&set, signal_number);
    }
    return set;
}

}  // namespace

void catch_interrupts() {
    struct sigaction action = action_with(record_signal, SA_RESTART);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        const bool ignored = is_ignored(previous);
        if (signal_number == SIGINT) {
            started_ignoring_int = ignored;
        } else if (signal_number == SIGTERM) {
            started_ignoring_term = ignored;
        } else {
            started_ignoring_hup = ignored;
        }
        if (ignored) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
        if (signal_number == SIGINT) {
            handler_on_sigint = true;
        }
    }

    struct sigaction pipe {};
    sigaction(SIGPIPE, nullptr, &pipe);
    started_ignoring_pipe = is_ignored(pipe);
    if (!started_ignoring_pipe) {
        const struct sigaction ignore = action_with(SIG_IGN, 0);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
    handler_installed = true;
}

bool interrupts_caught() {
    return handler_on_sigint;
}

int interrupted_by() {
    return caught_signal;
}

CommandSignals::CommandSignals() {
    // Blocked first: from here on a signal waits until wait() can pass it on.
    const sigset_t blocked = set_of({SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGTTOU});
    sigprocmask(SIG_BLOCK, &blocked, &saved_mask_);
    // Only what arrives during this command is passed on to it; anything
    // earlier has already been acted on through interrupted_by().
    pending_interrupt = 0;
    pending_terminate = 0;
    pending_hangup = 0;

    const struct sigaction ignore = action_with(SIG_IGN, 0);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
    if (interrupts_caught()) {
        sigaction(SIGINT, nullptr, &saved_int_);
    } else {
        sigaction(SIGINT, &ignore, &saved_int_);
        int_replaced_ = true;
    }
    const struct sigaction child_ended = action_with(note_child, 0);
    sigaction(SIGCHLD, &child_ended, &saved_chld_);

    auto add_default = [this](int signal_number) {
        child_defaults_[child_default_count_++] = signal_number;
    };
    if (!ignored_before_us(SIGINT, saved_int_)) {
        add_default(SIGINT);
    }
    if (!is_ignored(saved_quit_)) {
        add_default(SIGQUIT);
    }
    for (const int signal_number : {SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction current {};
        sigaction(signal_number, nullptr, &current);
        if (!ignored_before_us(signal_number, current)) {
            add_default(signal_number);
        }
    }
    add_default(SIGCHLD);
}

CommandSignals::~CommandSignals() {
    // The mask first: a SIGINT that came while it was blocked and ignored
    // (the command may have ended before wait() ever unblocked it) is then
    // discarded as ignored, as system() would have it, instead of reaching
    // the handler restored below.
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(SIGCHLD, &saved_chld_, nullptr);
    if (int_replaced_) {
        sigaction(SIGINT, &saved_int_, nullptr);
    }
    sigaction(SIGQUIT, &saved_quit_, nullptr);
}

void CommandSignals::prepare_child() const {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int i = 0; i < child_default_count_; ++i) {
        sigaction(child_defaults_[i], &default_action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

int CommandSignals::wait(pid_t child, pid_t group) const {
    // Unblocked only inside sigsuspend(): a signal or the child's end that
    // comes after a check is not lost but ends the next sigsuspend() at once.
    sigset_t waiting = saved_mask_;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigdelset(&waiting, signal_number);
    }
    const int options = WNOHANG | WUNTRACED;
    for (;;) {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            volatile sig_atomic_t* flag = pending_flag(signal_number);
            if (*flag == 0) {
                continue;
            }
            *flag = 0;
            // Until the child has made its group (or session) the group does
            // not exist; the child then still holds the signal blocked and
            // meets it with the default action once it unblocks.
            if (kill(-group, signal_number) != 0 && errno == ESRCH) {
                kill(child, signal_number);
            }
        }
        int status = 0;
        const pid_t waited = waitpid(child, &status, options);
        if (waited == child) {
            return status;
        }
        if (waited < 0 && errno != EINTR) {
            return -1;
        }
        if (waited == 0) {
            sigsuspend(&waiting);
        }
    }
}

void CommandSignals::stop_self() const {
    const struct sigaction default_action = action_with(SIG_DFL, 0);
    struct sigaction saved_action {};
    sigaction(SIGTSTP, &default_action, &saved_action);
    const sigset_t stop = set_of({SIGTSTP});
    sigset_t mask_before;
    sigprocmask(SIG_UNBLOCK, &stop, &mask_before);
    // A signal to ourselves is acted on before kill() returns: the process
    // stops here and goes on when it is continued.
    kill(getpid(), SIGTSTP);
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGTSTP, &saved_action, nullptr);
}
