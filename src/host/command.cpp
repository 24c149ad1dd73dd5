#include "host/command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "host/file.h"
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

/// Our environment without the variables named in `names`. The strings stay
/// those of `environ`; only the list is new.
std::vector<char*> environment_without(const std::vector<std::string>& names) {
    std::vector<char*> kept;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool removed = false;
        for (const std::string& name : names) {
            if (std::strncmp(*entry, name.c_str(), name.size()) == 0 &&
                (*entry)[name.size()] == '=') {
                removed = true;
                break;
            }
        }
        if (!removed) {
            kept.push_back(*entry);
        }
    }
    kept.push_back(nullptr);
    return kept;
}

/// Whether this process's group may hand the terminal `tty` over: it is the
/// terminal's foreground group. Never for a background job.
bool in_foreground(int tty) {
    return tty >= 0 && tcgetpgrp(tty) == getpgrp();
}

/// The child between fork() and exec: async-signal-safe calls only.
[[noreturn]] void start_child(char* const* arguments, char* const* environment,
                              const CommandOptions& options, int null_input, int tty,
                              bool give_terminal, const CommandSignals& signals) {
    if (options.interactive) {
        // Also done by the parent, whichever of the two runs first.
        setpgid(0, 0);
        if (give_terminal) {
            tcsetpgrp(tty, getpid());  // SIGTTOU is still blocked here
        }
    } else {
        // A session of its own: no controlling terminal to read a question's
        // answer from, and a process group of its own to signal.
        if (setsid() < 0 || dup2(null_input, STDIN_FILENO) < 0) {
            _exit(127);
        }
    }
    signals.prepare_child();
    execve("/bin/sh", arguments, environment);
    _exit(127);  // a shell that cannot be executed reads as one that exited with 127
}

}  // namespace

CommandOptions unzip_command_options() {
    CommandOptions options;
    // The user's `UNZIP=-:` would otherwise let an archive's "../" members
    // out of the directory they are unpacked into.
    options.unset_environment = {"UNZIP", "UNZIPOPT"};
    return options;
}

int run_command(const std::string& command_text, const CommandOptions& options) {
    // Everything the child needs is made before fork().
    std::string text = "exec " + command_text;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char end_of_options[] = "--";
    char* const arguments[] = {sh, dash_c, end_of_options, &text[0], nullptr};
    std::vector<char*> environment = environment_without(options.unset_environment);
    const Descriptor null_input(options.interactive ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!options.interactive && null_input.get() < 0) {
        return -1;
    }
    // Our controlling terminal, if we have one (whatever our standard streams are).
    const Descriptor tty(options.interactive ? open("/dev/tty", O_RDWR | O_CLOEXEC) : -1);

    const CommandSignals signals;
    bool gave_terminal = options.interactive && in_foreground(tty.get());
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        start_child(arguments, environment.data(), options, null_input.get(), tty.get(),
                    gave_terminal, signals);
    }
    if (options.interactive) {
        // As shells do, in both processes, so that neither forwarding nor the
        // terminal depends on which one runs first.
        setpgid(child, child);
        if (gave_terminal) {
            tcsetpgrp(tty.get(), child);
        }
    }

    int status = -1;
    for (;;) {
        status = signals.wait(child, child, options.interactive, options.while_waiting);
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
    return status;
}
