#include "host/executable.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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
    // Our own pid rather than "self": the name also reads right in a trace.
    if (executable_path().empty()) {
        return std::string();
    }
    return "/proc/" + std::to_string(getpid()) + "/exe";
}

std::uint64_t elf_image_end(int fd) {
    unsigned char header[64];
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, "\177ELF", 4) != 0 || header[4] != 2 /* 64-bit */ ||
        header[5] != 1 /* little-endian */) {
        return 0;
    }
    auto value = [&header](std::size_t at, std::size_t width) {
        std::uint64_t result = 0;
        for (std::size_t i = width; i-- > 0;) {
            result = result << 8 | header[at + i];
        }
        return result;
    };
    const std::uint64_t table = value(40, 8);
    const std::uint64_t table_size = value(58, 2) * value(60, 2);
    return table > UINT64_MAX - table_size ? UINT64_MAX : table + table_size;
}
