#include "host/command.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "host/interrupt.h"

extern char** environ;

std::string shell_quote(const std::string& value) {
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (const char c : value) {
        if (c == '\'') {
            // Close the quoted run, add an escaped quote, open a new run.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string join_arguments(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        text += shell_quote(argv[i]);
        text += ' ';
    }
    return text;
}

namespace {

/// Restores a signal disposition when it goes out of scope.
class SavedAction {
  public:
    SavedAction(int signal_number, const struct sigaction& replacement) : signal_(signal_number) {
        sigaction(signal_, &replacement, &saved_);
    }
    ~SavedAction() { sigaction(signal_, &saved_, nullptr); }
    SavedAction(const SavedAction&) = delete;
    SavedAction& operator=(const SavedAction&) = delete;

    /// The disposition in force before this object replaced it.
    const struct sigaction& saved() const { return saved_; }

  private:
    int signal_;
    struct sigaction saved_ {};
};

/// Owns a posix_spawnattr_t.
class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            posix_spawnattr_destroy(&attr_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

bool is_ignored(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

}  // namespace

int run_command(const std::string& command_text) {
    // As system() does: the terminal's interrupt and quit keys end the command,
    // not us, so that we can clean up after it. When the run catches
    // interrupts, SIGINT keeps its recording handler instead of being ignored.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    SavedAction quit(SIGQUIT, ignore);
    struct sigaction current_int {};
    sigaction(SIGINT, nullptr, &current_int);
    SavedAction interrupt(SIGINT, interrupts_caught() ? current_int : ignore);

    // Block SIGCHLD so that no handler of ours can reap the child first, and
    // hold back the signals that are passed on to the child until we know
    // its pid: one that came in meanwhile is then delivered and passed on.
    sigset_t block_child, hold_interrupts, saved_mask;
    sigemptyset(&block_child);
    sigaddset(&block_child, SIGCHLD);
    sigemptyset(&hold_interrupts);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&hold_interrupts, signal_number);
    }
    sigprocmask(SIG_BLOCK, &block_child, &saved_mask);
    sigprocmask(SIG_BLOCK, &hold_interrupts, nullptr);

    SpawnAttributes attributes;
    int status = -1;
    if (attributes.ok()) {
        // The child starts with our original mask and with the default action
        // for every signal that we changed but that was not ignored before.
        sigset_t defaults;
        sigemptyset(&defaults);
        if (!is_ignored(quit.saved())) {
            sigaddset(&defaults, SIGQUIT);
        }
        if (!is_ignored(interrupt.saved())) {
            sigaddset(&defaults, SIGINT);
        }
        add_command_signal_defaults(&defaults);
        posix_spawnattr_setsigdefault(attributes.get(), &defaults);
        posix_spawnattr_setsigmask(attributes.get(), &saved_mask);
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        char sh[] = "sh";
        char dash_c[] = "-c";
        char end_of_options[] = "--";
        std::string text = command_text;
        char* const arguments[] = {sh, dash_c, end_of_options, &text[0], nullptr};
        pid_t child = 0;
        const int spawned =
            posix_spawn(&child, "/bin/sh", nullptr, attributes.get(), arguments, environ);
        if (spawned == 0) {
            ChildRegistration registration(child);
            sigprocmask(SIG_UNBLOCK, &hold_interrupts, nullptr);
            pid_t waited;
            do {
                waited = waitpid(child, &status, 0);
            } while (waited < 0 && errno == EINTR);
            if (waited != child) {
                status = -1;
            }
        } else if (spawned == ENOENT || spawned == EACCES || spawned == ENOEXEC) {
            // A shell that cannot be executed reads as one that exited with 127.
            status = 127 << 8;
        }
    }
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    return status;
}
