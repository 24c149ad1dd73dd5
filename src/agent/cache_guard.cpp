/*
 * Takes turns on the cache root with non-blocking flock calls. Both public waits run through one
 * polling loop, which tries the lock, looks at why it failed and sleeps before the next try. held_
 * follows the latest attempt, and a move hands it over together with the descriptor.
 */
#include "agent/cache_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "host/interrupt.h"

CacheLock::CacheLock(const TrustedDirectory& cache_root)
    : fd_(openat(cache_root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

CacheLock::CacheLock(CacheLock&& other) noexcept
    : fd_(std::move(other.fd_)), held_(std::exchange(other.held_, false)) {}

CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
    fd_ = std::move(other.fd_);
    held_ = std::exchange(other.held_, false);
    return *this;
}

bool CacheLock::try_take(LockKind kind) {
    if (!fd_) {
        return false;
    }
    const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    // A failed change of kind can lose the lock held before, so held_ turns false on any failure.
    held_ = flock(fd_.get(), operation) == 0;
    return held_;
}

bool CacheLock::wait_for(LockKind kind) {
    return wait_for_kind(kind, nullptr).has_value();
}

std::optional<LockKind> CacheLock::wait_for_exclusive_unless(const std::function<bool()>& enough) {
    return wait_for_kind(LockKind::exclusive, &enough);
}

std::optional<LockKind> CacheLock::wait_for_kind(LockKind kind,
                                                 const std::function<bool()>* enough) {
    // Poll rather than block, so that Ctrl-C still ends a run that waits.
    const struct timespec pause = {0, 50 * 1000 * 1000};
    std::optional<LockKind> taken;
    while (!taken) {
        if (try_take(kind)) {
            taken = kind;
            break;
        }
        // errno still comes from the flock in try_take(), so it is tested before any other call
        // can change it. Only a busy lock or a call cut short by a signal is worth another try.
        if (!fd_ || (errno != EWOULDBLOCK && errno != EINTR) || interrupted_by() != 0) {
            return std::nullopt;
        }
        if (enough != nullptr && try_take(LockKind::shared)) {
            if ((*enough)()) {
                taken = LockKind::shared;
                break;
            }
            // Given up before sleeping: two waiters that both kept the shared lock would bar each
            // other from the exclusive one.
            release();
        }
        nanosleep(&pause, nullptr);
    }
    // An interrupt may arrive after the check in the loop, just as the lock is taken; it is then
    // given back.
    if (interrupted_by() != 0) {
        release();
        return std::nullopt;
    }
    return taken;
}

void CacheLock::release() {
    if (fd_ && held_) {
        flock(fd_.get(), LOCK_UN);
    }
    held_ = false;
}
