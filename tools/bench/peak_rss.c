/*
 * peak_rss COMMAND [ARG...]
 *
 * Runs COMMAND and prints, in KiB, the peak resident memory of that one
 * process over its whole life, apart from the commands that it runs itself:
 *
 *     own=<VmHWM at exit> tree=<ru_maxrss from wait4> status=<exit status>
 *     file=<RssFile at exit>
 *
 * GNU time prints the second number. wait4() returns RUSAGE_BOTH for the
 * child, whose ru_maxrss is the largest peak among the child and all of the
 * descendants it waited for, so an agent that needs 200 MB shows up there as
 * the installer's own. The first number is read from /proc/PID/status while
 * the process is held at PTRACE_EVENT_EXIT: its exit handlers and library
 * destructors have run, and its address space is not yet torn down. VmHWM
 * counts that address space alone; unlike ru_maxrss it does not carry over the
 * peak of the image that ran before exec (here, our own forked copy).
 *
 * The last number is the part of the process's memory that is mapped from
 * files (its code, the C library's), resident at exit: the kernel maps such
 * pages in more or fewer at a time from run to run, so the same run's VmHWM
 * varies by a megabyte or more; what a buffer would add is the rest.
 *
 * Only the exit event is traced (no system calls), so the command runs at
 * full speed; the signals it receives are passed on unchanged.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* VmHWM and RssFile from /proc/PID/status, in KiB (-1 when missing). */
static void read_memory_kib(pid_t pid, long* high_water_mark, long* file_backed) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    *high_water_mark = *file_backed = -1;
    FILE* status = fopen(path, "r");
    if (status == NULL) {
        return;
    }
    char line[256];
    while (fgets(line, sizeof line, status) != NULL) {
        long value = 0;
        if (sscanf(line, "VmHWM: %ld kB", &value) == 1) {
            *high_water_mark = value;
        } else if (sscanf(line, "RssFile: %ld kB", &value) == 1) {
            *file_backed = value;
        }
    }
    fclose(status);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: peak_rss COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("peak_rss: fork");
        return 2;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) {
            perror("peak_rss: ptrace");
            _exit(127);
        }
        execvp(argv[1], argv + 1);
        perror("peak_rss: exec");
        _exit(127);
    }

    int status = 0;
    // The first stop is the SIGTRAP that a traced exec raises.
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        fprintf(stderr, "peak_rss: %s did not start\n", argv[1]);
        return 2;
    }
    ptrace(PTRACE_SETOPTIONS, child, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    long own = -1;
    long file = -1;
    int pass_signal = 0;
    struct rusage usage;
    for (;;) {
        ptrace(PTRACE_CONT, child, NULL, (void*)(long)pass_signal);
        pass_signal = 0;
        pid_t waited;
        do {
            waited = wait4(child, &status, 0, &usage);
        } while (waited < 0 && errno == EINTR);
        if (waited != child) {
            perror("peak_rss: wait4");
            return 2;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            read_memory_kib(child, &own, &file);
        } else if (WIFSTOPPED(status)) {
            pass_signal = WSTOPSIG(status);
        }
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("own=%ld tree=%ld status=%d file=%ld\n", own, usage.ru_maxrss, code, file);
    return 0;
}
