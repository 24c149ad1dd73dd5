// The BLAKE2b-512 digest of a download, computed while it arrives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "download/blake2b.h"

/// BLAKE2b-512 digest of a whole archive, as a pre-hashed minisign
/// signature covers it.
using ArchiveDigest = Blake2bDigest;

/// Hashes the bytes handed to add(), in order, on a thread of its own, so
/// that a signed download costs the time of its transfer and not the
/// transfer's plus the hash's: BLAKE2b runs at a few hundred MB/s, slower
/// than a fast line. The bytes are copied into a ring of fixed size, so the
/// memory used does not grow with the download; when the thread falls behind
/// by a whole ring, add() waits for it. The thread receives no signals: they
/// stay with the thread that runs the transfer, which acts on them. When no
/// thread can be started, add() hashes in place, with the same result.
class BackgroundDigest {
  public:
    BackgroundDigest();
    /// Stops the thread, whether or not finish() was called.
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    /// False when the hash could not be set up; add() and finish() then do
    /// nothing and give nothing.
    bool usable() const { return hash_.usable(); }

    /// Hands `size` bytes over to be hashed after those handed over before.
    void add(const char* data, std::size_t size);

    /// Waits until every byte added has been hashed and gives the digest;
    /// nothing when hashing failed. Call once; add() may not follow.
    std::optional<ArchiveDigest> finish();

  private:
    void hash_in_background();

    Blake2b hash_;
    /// The ring: bytes [hashed_, added_) of the stream lie at their offset
    /// modulo its size.
    std::vector<char> ring_;
    std::mutex mutex_;
    /// Signalled when bytes arrive for the thread, and when room comes free.
    std::condition_variable bytes_;
    std::condition_variable room_;
    std::size_t added_ = 0;
    std::size_t hashed_ = 0;
    /// Who waits, so that nobody is woken for nothing.
    bool hasher_waiting_ = false;
    bool adder_waiting_ = false;
    /// finish() or the destructor was called: nothing more will be added.
    bool no_more_ = false;
    /// The destructor was called: the bytes still in the ring go unhashed.
    bool abandoned_ = false;
    std::thread thread_;
};
