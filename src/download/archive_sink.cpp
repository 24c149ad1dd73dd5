/*
 * Gathers pieces into blocks and hashes each block only after its write succeeded, so the digest
 * never covers unwritten bytes. The caller ends a body with flush(), as take() leaves a partial
 * block held. A write error is kept and stops later writes.
 */
#include "download/archive_sink.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "host/file.h"

ArchiveSink::ArchiveSink(int fd, BackgroundDigest* hash, curl_off_t limit, std::size_t block_bytes)
    : fd_(fd),
      hash_(hash),
      limit_(limit),
      block_bytes_(block_bytes),
      block_(block_bytes > 0 ? new (std::nothrow) char[block_bytes] : nullptr) {}

bool ArchiveSink::take(const char* data, std::size_t size) {
    // Subtracting avoids overflow in the sum: with a limit of 100 and 90 taken, 11 bytes are
    // refused and the count stays 90.
    if (static_cast<curl_off_t>(size) > limit_ - taken_) {
        over_limit_ = true;
        return false;
    }
    taken_ += static_cast<curl_off_t>(size);
    if (!block_) {
        return write_block(data, size);
    }
    while (size > 0) {
        const std::size_t part = std::min(size, block_bytes_ - held_);
        std::memcpy(block_.get() + held_, data, part);
        held_ += part;
        data += part;
        size -= part;
        if (held_ == block_bytes_ && !flush()) {
            return false;
        }
    }
    return error_ == 0;
}

// An earlier write error stays, and the limit of 0 refuses any non-empty piece until set_limit().
void ArchiveSink::start_over(BackgroundDigest* hash) {
    hash_ = hash;
    limit_ = 0;
    taken_ = 0;
    held_ = 0;
    over_limit_ = false;
}

bool ArchiveSink::flush() {
    const std::size_t held = held_;
    held_ = 0;
    return write_block(block_.get(), held);
}

bool ArchiveSink::write_block(const char* data, std::size_t size) {
    if (error_ == 0 && size > 0) {
        error_ = write_all(fd_, data, size);
        if (error_ == 0 && hash_ != nullptr) {
            hash_->add(data, size);
        }
    }
    return error_ == 0;
}
