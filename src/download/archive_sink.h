// Where the body of an agent archive goes as it arrives.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "download/background_digest.h"

/// Writes a body handed over in pieces to a file, in blocks of a fixed size,
/// and hands each block written to a digest, in order; takes no more than a
/// bound. libcurl hands a body over in pieces of 16 KiB whatever its receive
/// buffer: written one by one, they would cost a large agent many times the
/// write calls, and the hashing thread as many hand-overs.
class ArchiveSink {
  public:
    /// `fd` is written at its offset; `hash`, when not null, gets every byte
    /// written; `limit` is the most bytes take() accepts in all;
    /// `block_bytes` is the size of the blocks written (when no block can be
    /// allocated, each piece is written as it comes).
    ArchiveSink(int fd, BackgroundDigest* hash, curl_off_t limit, std::size_t block_bytes);

    /// Takes `size` more bytes. False when they would pass the bound (then
    /// none of them is taken, see over_limit()) or a write failed (error()).
    bool take(const char* data, std::size_t size);

    /// From now on, `limit` is the most bytes take() accepts in all: a body's
    /// bound is known only once its answer's headers came.
    void set_limit(curl_off_t limit) { limit_ = limit; }

    /// Takes the body from its start again, handing it to `hash` (or to no
    /// digest): nothing taken, nothing held, no bound passed. The caller has
    /// emptied the file and put its offset back at the start; the bound is
    /// set anew with set_limit().
    void start_over(BackgroundDigest* hash);

    /// Bytes taken so far.
    curl_off_t taken() const { return taken_; }

    /// Writes and hashes what is held. False when a write failed, now or
    /// before; after a failure nothing more is written.
    bool flush();

    bool over_limit() const { return over_limit_; }
    /// The errno of the failed write (ENOSPC for one that wrote nothing), or 0.
    int error() const { return error_; }

  private:
    bool write_block(const char* data, std::size_t size);

    int fd_;
    BackgroundDigest* hash_;
    curl_off_t limit_;
    curl_off_t taken_ = 0;
    bool over_limit_ = false;
    int error_ = 0;
    std::size_t block_bytes_;
    std::unique_ptr<char[]> block_;
    std::size_t held_ = 0;
};
