// Runs of the same release for the same user take turns on the cache: any
// number may read it and run its agent at once, one at a time may change it.
#pragma once

#include <functional>
#include <optional>

#include "host/file.h"
#include "host/trusted_directory.h"

/// How a run holds the cache.
enum class LockKind {
    /// Reading the record and running the cached agent; others may too.
    shared,
    /// Removing, unpacking and recording; nobody else holds the cache.
    exclusive,
};

/// An advisory lock (flock) on an open file description of its own of the
/// cache root, released when the object goes away. The description is
/// close-on-exec, so the agent and its children never hold it.
class CacheLock {
  public:
    /// Holds nothing and locks nothing.
    CacheLock() = default;
    /// Opens `cache_root` anew (unlocked); held() stays false when it cannot.
    explicit CacheLock(const TrustedDirectory& cache_root);
    CacheLock(CacheLock&& other) noexcept;
    CacheLock& operator=(CacheLock&& other) noexcept;
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    /// Takes the lock as `kind` without waiting; true when it is held so.
    /// Changing a held lock is not atomic: call release() first.
    bool try_take(LockKind kind);
    /// Waits for the lock as `kind`, polling so that an interrupt recorded by
    /// the signal handler ends the wait: false then, with nothing held.
    bool wait_for(LockKind kind);
    /// Waits for the exclusive lock, polling as wait_for() does. Meanwhile,
    /// whenever the shared lock can be had and `enough` holds under it, keeps
    /// that instead: a run that waits to change the cache takes what another
    /// run installed meanwhile. Returns the kind held; nothing, with nothing
    /// held, when interrupted or when the lock cannot be taken at all.
    std::optional<LockKind> wait_for_exclusive_unless(const std::function<bool()>& enough);
    /// Releases the lock; the description stays open for the next take.
    void release();
    /// True while a lock of either kind is held.
    bool held() const { return held_; }

  private:
    /// wait_for(), and with `enough` wait_for_exclusive_unless().
    std::optional<LockKind> wait_for_kind(LockKind kind, const std::function<bool()>* enough);

    Descriptor fd_;
    bool held_ = false;
};
