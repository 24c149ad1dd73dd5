#include "host/trace.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char trace_variable[] = "QZ_BOOTSTRAP_TRACE";

long long monotonic_milliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// Taken while static objects are made, before main(): "since start".
const long long started_ms = monotonic_milliseconds();

}  // namespace

bool tracing() {
    static const bool enabled = [] {
        const char* value = getenv(trace_variable);
        return value != nullptr && strcmp(value, "1") == 0;
    }();
    return enabled;
}

void trace(const std::string& text) {
    if (!tracing()) {
        return;
    }
    const std::string line =
        "qz-trace " + std::to_string(monotonic_milliseconds() - started_ms) + " ms: " + text + "\n";
    // One write() a line, so lines of concurrent runs sharing a log stay whole.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}
