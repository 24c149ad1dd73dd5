/*
 * Writes timed lines to standard error when the environment switch is on, and prepares URLs for
 * them. The clock is read once during static initialisation, and each line carries its distance
 * from that reading. url_for_trace() only builds text; passing it on to trace() is the caller's
 * part.
 */
#include "host/trace.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "host/file.h"
#include "shown_text.h"

namespace {

constexpr char trace_variable[] = "QZ_BOOTSTRAP_TRACE";

// Rounded down: 2 s and 345678901 ns give 2345. Setting the wall clock does not disturb
// differences between two readings.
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

std::string url_for_trace(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t path = std::min(url.find_first_of("/?#", authority), url.size());
    std::string shown = url.substr(0, authority);
    const std::size_t at = url.rfind('@', path == 0 ? 0 : path - 1);
    if (at != std::string::npos && at >= authority && at < path) {
        shown += "<hidden>" + url.substr(at, path - at);
    } else {
        shown += url.substr(authority, path - authority);
    }
    const std::size_t query = std::min(url.find_first_of("?#", path), url.size());
    shown += url.substr(path, query - path);
    if (query < url.size()) {
        shown += url[query] == '?' ? "?<hidden>" : "#<hidden>";
    }
    return shown_text(shown);
}

void trace(const std::string& text) {
    if (!tracing()) {
        return;
    }
    const std::string line =
        "qz-trace " + std::to_string(monotonic_milliseconds() - started_ms) + " ms: " + text + "\n";
    // One write() a line, so lines of concurrent runs sharing a log stay whole.
    write_all(STDERR_FILENO, line.data(), line.size());
}
