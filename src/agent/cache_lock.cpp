#include "agent/cache_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "host/interrupt.h"
#include "installer_names.h"

namespace {

const mode_t lock_file_mode = 0600;

/// The lock file of `cache_root`, or none. A directory could be opened by
/// anyone who can search its parent, and so locked by them: the lock is a
/// file that only its owner can open. The cache root is trusted, so nobody
/// else can have put anything there; the checks keep it that way for a file
/// that an older release, or the user, left.
Descriptor open_lock_file(const TrustedDirectory& cache_root, const char* name) {
    Descriptor fd(openat(cache_root.fd(), name,
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                         lock_file_mode));
    struct stat info;
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        return Descriptor();
    }
    if ((info.st_mode & 07777) != lock_file_mode && fchmod(fd.get(), lock_file_mode) != 0) {
        return Descriptor();
    }
    return fd;
}

}  // namespace

CacheLock::CacheLock(const TrustedDirectory& cache_root, ReportFn report,
                     const char* lock_file_name)
    : fd_(open_lock_file(cache_root, lock_file_name)), report_(report) {}

CacheLock::CacheLock(CacheLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      held_(std::exchange(other.held_, false)),
      kind_(other.kind_),
      report_(other.report_),
      noticed_(other.noticed_) {}

CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
    fd_ = std::move(other.fd_);
    held_ = std::exchange(other.held_, false);
    kind_ = other.kind_;
    report_ = other.report_;
    noticed_ = other.noticed_;
    return *this;
}

bool CacheLock::try_take(LockKind kind) {
    if (!fd_) {
        return false;
    }
    const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    held_ = flock(fd_.get(), operation) == 0;
    if (held_) {
        kind_ = kind;
    }
    return held_;
}

LockWait CacheLock::wait_for(LockKind kind) {
    return wait_for_kind(kind, nullptr);
}

LockWait CacheLock::wait_for_exclusive_unless(const std::function<bool()>& enough) {
    return wait_for_kind(LockKind::exclusive, &enough);
}

LockWait CacheLock::wait_for_kind(LockKind kind, const std::function<bool()>* enough) {
    if (!fd_) {
        return LockWait::unavailable;
    }
    // Poll rather than block, so that Ctrl-C still ends a run that waits,
    // and so that the wait has an end.
    const struct timespec pause = {0, 50 * 1000 * 1000};
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + cache_lock_wait_bound;
    while (true) {
        if (try_take(kind)) {
            break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return LockWait::unavailable;
        }
        if (interrupted_by() != 0) {
            return LockWait::interrupted;
        }
        if (enough != nullptr && try_take(LockKind::shared)) {
            if ((*enough)()) {
                break;
            }
            release();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return LockWait::timed_out;
        }
        if (!noticed_ && now - started >= cache_lock_notice_after && report_ != nullptr) {
            noticed_ = true;
            report_(cache_lock_waiting_message, true);
        }
        nanosleep(&pause, nullptr);
    }
    if (interrupted_by() != 0) {
        release();
        return LockWait::interrupted;
    }
    return LockWait::taken;
}

void CacheLock::release() {
    if (fd_ && held_) {
        flock(fd_.get(), LOCK_UN);
    }
    held_ = false;
}
