// Keeping the per-user cache the user's own, and one run at a time in it.
#pragma once

#include <string>

/// True when the agent cache at `cache_root` (below `home_base`) can be
/// trusted to hold only what this user put there. A home base that no other
/// user can write to is trusted as it is. Under one that others can write to,
/// such as /tmp, anyone could have made the cache path first and planted an
/// agent in it, so every directory from the base down to the agent directory
/// must be a real directory (not a link) owned by us and writable by nobody
/// else, and the record and entry script, where present, must be ours.
/// Call it after the directories have been made.
bool cache_is_private(const std::string& home_base, const std::string& cache_root);

/// Holds an exclusive advisory lock on the cache root while alive, so that
/// concurrent runs never remove, fetch or unpack over each other's agent.
/// Waits for the lock; gives up waiting when the run is interrupted, and
/// goes without a lock when the root cannot be opened.
class CacheLock {
  public:
    explicit CacheLock(const std::string& cache_root);
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

  private:
    int fd_ = -1;
};
