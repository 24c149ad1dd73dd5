#include "agent/cache_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent/cache.h"
#include "bootstrap/constants.h"
#include "host/interrupt.h"

namespace {

bool writable_by_others(const struct stat& info) {
    if (info.st_mode & S_IWOTH) {
        return true;
    }
    // A group-writable directory is shared unless the group is our own.
    return (info.st_mode & S_IWGRP) && info.st_gid != getegid();
}

/// Owned by us and writable by nobody else, whatever the group.
bool ours_alone(const struct stat& info) {
    return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_private_directory(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ours_alone(info);
}

/// Missing is fine (nothing to trust); present must be a file of ours.
bool absent_or_ours(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(info.st_mode) && ours_alone(info);
}

}  // namespace

bool cache_is_private(const std::string& home_base, const std::string& cache_root) {
    struct stat base;
    if (stat(home_base.c_str(), &base) != 0) {
        // No base, no cache: unpacking into it fails and says so.
        return true;
    }
    if (!writable_by_others(base)) {
        return true;
    }
    // Without the sticky bit, others could swap our directories after the checks.
    if (!(base.st_mode & S_ISVTX)) {
        return false;
    }
    // Walk every directory between the base and the agent directory.
    const std::string agent_directory = cache_root + agent_directory_name;
    std::string::size_type position = cache_root.size() - cache_root_relative_path.size();
    while (position < agent_directory.size()) {
        std::string::size_type slash = agent_directory.find('/', position);
        if (slash == std::string::npos) {
            slash = agent_directory.size();
        }
        if (!is_private_directory(agent_directory.substr(0, slash))) {
            return false;
        }
        position = slash + 1;
    }
    return absent_or_ours(cache_root + path_separator + entity_tag_file_name) &&
           absent_or_ours(agent_entry_path(agent_directory));
}

CacheLock::CacheLock(const std::string& cache_root) {
    fd_ = open(cache_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    // Poll rather than block, so that Ctrl-C still ends a run that waits.
    const struct timespec pause = {0, 50 * 1000 * 1000};
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || interrupted_by() != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        nanosleep(&pause, nullptr);
    }
}

CacheLock::~CacheLock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}
