// Runs of the same release for the same user take turns on the cache: any
// number may read it and run its agent at once, one at a time may change it.
// Nobody waits for it for long: a run that cannot have the cache in time does
// without it, so neither a stuck run nor an agent that starts another
// installer of the same release can hold a run forever.
#pragma once

#include <chrono>
#include <functional>

#include "host/file.h"
#include "host/trusted_directory.h"
#include "installer_names.h"
#include "report.h"

/// How long one wait for the cache lasts at most before the run does without it.
constexpr std::chrono::seconds cache_lock_wait_bound{5};
/// A wait longer than this shows cache_lock_waiting_message once.
constexpr std::chrono::seconds cache_lock_notice_after{1};
/// What a run that waits for the cache says, once.
constexpr char cache_lock_waiting_message[] = "Waiting for another installation to finish\u2026";

/// How a run holds the cache.
enum class LockKind {
    /// Reading the record and running the cached agent; others may too.
    shared,
    /// Removing, unpacking and recording; nobody else holds the cache.
    exclusive,
};

/// How a wait for the cache ended.
enum class LockWait {
    taken,        ///< held as kind() says
    interrupted,  ///< Ctrl-C (or TERM, HUP) arrived; nothing is held
    timed_out,    ///< cache_lock_wait_bound passed; nothing is held
    unavailable,  ///< there is no lock file to lock; nothing is held
};

/// An advisory lock (flock) on the lock file in the cache root, released
/// when the object goes away. The file is opened through the cache root's
/// descriptor without following a link, created 0600 when missing, and used
/// only when it is a regular file of ours that nobody else may open. The
/// descriptor is close-on-exec, so the agent and its children never hold it.
class CacheLock {
  public:
    /// Holds nothing and locks nothing.
    CacheLock() = default;
    /// Opens (or creates) the lock file `lock_file_name` in `cache_root`,
    /// unlocked; held() stays false and every wait is LockWait::unavailable
    /// when it cannot. `report` shows cache_lock_waiting_message. Another
    /// name gives a lock of its own, for a part of the cache that runs
    /// change without holding the whole (see signing_floor.h).
    CacheLock(const TrustedDirectory& cache_root, ReportFn report,
              const char* lock_file_name = cache_lock_file_name);
    CacheLock(CacheLock&& other) noexcept;
    CacheLock& operator=(CacheLock&& other) noexcept;
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    /// Takes the lock as `kind` without waiting; true when it is held so.
    /// Changing a held lock is not atomic: call release() first.
    bool try_take(LockKind kind);
    /// Waits for the lock as `kind`, polling so that an interrupt recorded by
    /// the signal handler ends the wait, for cache_lock_wait_bound at most.
    /// The first wait of this object that lasts longer than
    /// cache_lock_notice_after reports cache_lock_waiting_message.
    LockWait wait_for(LockKind kind);
    /// Waits for the exclusive lock, as wait_for() does. Meanwhile, whenever
    /// the shared lock can be had and `enough` holds under it, keeps that
    /// instead: a run that waits to change the cache takes what another run
    /// installed meanwhile. kind() then says which is held.
    LockWait wait_for_exclusive_unless(const std::function<bool()>& enough);
    /// Releases the lock; the file stays open for the next take.
    void release();
    /// True while a lock of either kind is held.
    bool held() const { return held_; }
    /// The kind held, when held().
    LockKind kind() const { return kind_; }

  private:
    LockWait wait_for_kind(LockKind kind, const std::function<bool()>* enough);

    Descriptor fd_;
    bool held_ = false;
    LockKind kind_ = LockKind::shared;
    ReportFn report_ = nullptr;
    bool noticed_ = false;
};
