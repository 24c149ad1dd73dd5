/*
 * Wraps descriptors in an owner that closes them and puts loops around the system calls, which may
 * be interrupted or move fewer bytes than asked. The positioned and sequential reads each retry in
 * one place, and the longer reads build on those. Opening a regular file checks the kind on the
 * descriptor it got, so the answer holds for the very file returned.
 */
#include "host/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

std::string read_line(std::FILE* file, std::size_t limit) {
    std::string line;
    for (int c = std::getc(file); c != EOF && c != '\n'; c = std::getc(file)) {
        line += static_cast<char>(c);
        // Checked after the append, so a cut line has limit + 1 bytes: with limit 4, "abcdef"
        // gives "abcde" and the next call starts at "f".
        if (line.size() > limit) {
            break;
        }
    }
    return line;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        // The source is left with -1, so its destructor does not close the descriptor a second
        // time.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool Descriptor::close_now() {
    // The member becomes -1 before close() runs, so even a failed close is not repeated by the
    // destructor.
    return close(std::exchange(fd_, -1)) == 0;
}

ssize_t read_some(int fd, void* buffer, std::size_t size) {
    ssize_t got = 0;
    do {
        got = read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t read_some_at(int fd, void* buffer, std::size_t size, std::uint64_t position) {
    ssize_t got = 0;
    do {
        got = pread(fd, buffer, size, static_cast<off_t>(position));
    } while (got < 0 && errno == EINTR);
    return got;
}

bool read_exactly_at(int fd, std::uint64_t position, void* buffer, std::size_t length) {
    unsigned char* const bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = read_some_at(fd, bytes + done, length - done, position + done);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

int write_all(int fd, const void* data, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, hence the fixed code.
            return n < 0 ? errno : ENOSPC;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

bool read_up_to(int fd, std::size_t limit, std::string* text) {
    // In blocks, so that a large limit costs nothing for a small file.
    char block[64 * 1024];
    text->clear();
    while (text->size() < limit) {
        // With a limit of 100000 the requests are for at most 65536 and then 34464 bytes. Text of
        // exactly the limit may therefore be only the start of the file.
        const ssize_t n = read_some(fd, block, std::min(sizeof block, limit - text->size()));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        text->append(block, static_cast<std::size_t>(n));
    }
    return true;
}

Descriptor open_regular_file(int at, const std::string& name, std::string* why, int flags) {
    Descriptor file(openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags));
    struct stat info;
    int error = 0;
    bool other_kind = false;
    // A failed open skips fstat(), so errno is still the one from openat().
    if (!file || fstat(file.get(), &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        other_kind = !S_ISDIR(info.st_mode);
        error = other_kind ? EINVAL : EISDIR;
    }
    if (error == 0) {
        return file;
    }
    if (why != nullptr) {
        *why = other_kind ? "not a regular file" : std::strerror(error);
    }
    // Closing may change errno, so the saved error is put back only after it.
    file = Descriptor();
    errno = error;
    return file;
}
