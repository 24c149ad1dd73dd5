#include "download/background_digest.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

/// Enough to ride out the scheduling of two threads on a busy machine
/// without letting memory grow with the download.
constexpr std::size_t ring_bytes = 1 << 20;
/// The most that the thread hashes before handing its room back: were it to
/// take a full ring at once, the transfer would wait for the whole of it,
/// and the two would take turns instead of working at the same time.
constexpr std::size_t slice_bytes = 64 << 10;

/// Blocks every signal in the calling thread while alive, so that a thread
/// started meanwhile inherits a full mask.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

}  // namespace

BackgroundDigest::BackgroundDigest() {
    if (!hash_.usable()) {
        return;
    }
    try {
        ring_.resize(ring_bytes);
        const AllSignalsBlocked blocked;
        thread_ = std::thread(&BackgroundDigest::hash_in_background, this);
    } catch (const std::exception&) {
        // No memory or no thread: add() hashes in place.
        ring_.clear();
    }
}

BackgroundDigest::~BackgroundDigest() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            no_more_ = true;
            // Whatever is still waiting in the ring is of no use any more.
            abandoned_ = true;
        }
        bytes_.notify_one();
        thread_.join();
    }
}

void BackgroundDigest::add(const char* data, std::size_t size) {
    if (!hash_.usable()) {
        return;
    }
    if (!thread_.joinable()) {
        hash_.update(data, size);
        return;
    }
    while (size > 0) {
        std::size_t at = 0;
        std::size_t room = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (added_ - hashed_ == ring_.size()) {
                // Full: wait until half of it is free again, not for the
                // next slice, so that the two threads wake each other seldom
                // (each wake-up costs more than a slice on a virtual machine).
                adder_waiting_ = true;
                room_.wait(lock, [this] { return added_ - hashed_ <= ring_.size() / 2; });
                adder_waiting_ = false;
            }
            at = added_ % ring_.size();
            room = std::min(ring_.size() - (added_ - hashed_), ring_.size() - at);
        }
        // The thread reads only bytes below added_, so this part of the ring
        // is ours until added_ moves past it.
        const std::size_t part = std::min(size, room);
        std::memcpy(&ring_[at], data, part);
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            added_ += part;
            wake = hasher_waiting_ && added_ - hashed_ >= slice_bytes;
        }
        if (wake) {
            bytes_.notify_one();
        }
        data += part;
        size -= part;
    }
}

void BackgroundDigest::hash_in_background() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (added_ - hashed_ < slice_bytes && !no_more_) {
            hasher_waiting_ = true;
            bytes_.wait(lock, [this] { return added_ - hashed_ >= slice_bytes || no_more_; });
            hasher_waiting_ = false;
        }
        if (abandoned_ || added_ == hashed_) {
            return;  // abandoned, or every byte hashed
        }
        const std::size_t at = hashed_ % ring_.size();
        const std::size_t part = std::min({added_ - hashed_, ring_.size() - at, slice_bytes});
        lock.unlock();
        hash_.update(&ring_[at], part);
        lock.lock();
        hashed_ += part;
        if (adder_waiting_ && added_ - hashed_ <= ring_.size() / 2) {
            room_.notify_one();
        }
    }
}

std::optional<ArchiveDigest> BackgroundDigest::finish() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            no_more_ = true;
        }
        bytes_.notify_one();
        thread_.join();
    }
    return hash_.finish();
}
