// Files owned by RAII (C streams and descriptors), and reading a line.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

/// An open C stream, closed when the owner goes away (a failed close is ignored).
using File = std::unique_ptr<std::FILE, FileCloser>;

/// The bytes of `file` up to its next line feed (consumed, not kept) or its
/// end, untrimmed. Stops early once the line is longer than `limit`, for
/// callers that only care whether it equals something shorter.
std::string read_line(std::FILE* file, std::size_t limit = std::string::npos);

/// One read() of up to `size` bytes into `buffer`, made again when a signal
/// interrupted it: the count read (0 at the end), or -1 with errno set.
/// Every read loop of ours goes through it or read_some_at().
ssize_t read_some(int fd, void* buffer, std::size_t size);

/// read_some() at `position` (pread, so the file offset stays where it was).
ssize_t read_some_at(int fd, void* buffer, std::size_t size, std::uint64_t position);

/// Reads `fd` from its offset to its end, or to `limit` bytes, into `*text`
/// (what was read, even on failure); false with errno set when a read fails.
bool read_up_to(int fd, std::size_t limit, std::string* text);

/// Reads exactly `length` bytes of `fd` at `position` into `buffer` (pread,
/// so the file offset stays where it was); false on an error or when the
/// file ends first, as one that has become shorter than fstat() said.
bool read_exactly_at(int fd, std::uint64_t position, void* buffer, std::size_t length);

/// Writes all of `size` bytes of `data` at the file's offset, going on
/// after interruptions and short writes: 0, or the errno of the write that
/// failed (ENOSPC for one that wrote nothing, as a full file system may).
int write_all(int fd, const void* data, std::size_t size);

/// An open file descriptor (or -1 for none), closed when the owner goes away.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Closes now; false when close() reports an error, such as a failed
    /// write that it was the first to see.
    bool close_now();
    /// Gives the descriptor up without closing it, to another owner (a C
    /// stream from fdopen()).
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

/// Opens `name` in the directory `at` (AT_FDCWD for a path) for reading when
/// it is a regular file, else nothing, with errno and `*why` (when not
/// null) saying why not: the open's or fstat's error, EISDIR for a
/// directory, EINVAL ("not a regular file") for anything else.
/// The open does not block, so that a FIFO (whose open waits for a writer)
/// or a device cannot hold the run; the descriptor keeps O_NONBLOCK, which a
/// regular file's reads do not heed. `flags` adds to O_RDONLY | O_CLOEXEC |
/// O_NOCTTY, as O_NOFOLLOW does.
Descriptor open_regular_file(int at, const std::string& name, std::string* why = nullptr,
                             int flags = 0);
