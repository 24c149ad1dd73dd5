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

CacheLock::~CacheLock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

CacheLock::CacheLock(CacheLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

bool CacheLock::try_take(LockKind kind) {
    if (fd_ < 0) {
        return false;
    }
    const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    held_ = flock(fd_, operation) == 0;
    return held_;
}

bool CacheLock::wait_for(LockKind kind) {
    // Poll rather than block, so that Ctrl-C still ends a run that waits.
    const struct timespec pause = {0, 50 * 1000 * 1000};
    while (!try_take(kind)) {
        if (fd_ < 0 || (errno != EWOULDBLOCK && errno != EINTR) || interrupted_by() != 0) {
            return false;
        }
        nanosleep(&pause, nullptr);
    }
    if (interrupted_by() != 0) {
        release();
        return false;
    }
    return true;
}

void CacheLock::release() {
    if (fd_ >= 0 && held_) {
        flock(fd_, LOCK_UN);
    }
    held_ = false;
}
