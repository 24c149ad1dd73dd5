#include "host/executable.h"

#include <limits.h>
#include <unistd.h>

#include <string>

std::string executable_path() {
    // Room for the longest path the kernel hands out, plus one byte so that a
    // read which fills the buffer is recognised as possibly cut short.
    char buffer[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(length));
}

std::string executable_directory() {
    const std::string path = executable_path();
    // A backslash is an ordinary file-name byte on Linux, so only "/" separates.
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return path;
    }
    return path.substr(0, slash);
}

std::string running_executable_file() {
    // Another process (unzip) opens it, so /proc/self would be the wrong self.
    if (executable_path().empty()) {
        return std::string();
    }
    return "/proc/" + std::to_string(getpid()) + "/exe";
}
