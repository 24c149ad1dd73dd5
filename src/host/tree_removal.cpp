#include "host/tree_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "host/file.h"

namespace {

/// One directory on the way down from the tree's top to where the walk is.
struct Level {
    std::string name;  ///< its entry in the level above
    dev_t device;
    ino_t inode;
    std::set<std::string> kept;  ///< its entries that could not be removed
};

bool is_dot_or_dot_dot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool same_file(const struct stat& a, dev_t device, ino_t inode) {
    return a.st_dev == device && a.st_ino == inode;
}

/// Opens the directory `name` in `parent_fd` without following a link, and
/// only when it is still the directory that `seen` describes.
Descriptor open_directory_seen(int parent_fd, const char* name, const struct stat& seen) {
    Descriptor fd(
        openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened;
    if (!fd || fstat(fd.get(), &opened) != 0 || !same_file(opened, seen.st_dev, seen.st_ino)) {
        return Descriptor();
    }
    return fd;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

/// Removes every entry of the directory `fd` that is not a directory, and
/// returns the first subdirectory on `device` left to empty (opened, with its
/// level) so that the walk goes down into it; nothing when only kept entries
/// remain. Entries that cannot be removed go into `level->kept`, and so do
/// directories that cannot be entered or lie on another file system, once
/// removing them as they are failed.
std::pair<Descriptor, Level> next_subdirectory(int fd, dev_t device, Level* level) {
    const int listing_fd = dup(fd);
    std::unique_ptr<DIR, DirectoryCloser> listing(listing_fd >= 0 ? fdopendir(listing_fd)
                                                                  : nullptr);
    if (!listing) {
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return {Descriptor(), Level{}};
    }
    // The duplicate shares its position with `fd`, which an earlier pass
    // left at the end.
    rewinddir(listing.get());
    while (const struct dirent* entry = readdir(listing.get())) {
        const char* name = entry->d_name;
        if (is_dot_or_dot_dot(name) || level->kept.count(name) != 0) {
            continue;
        }
        struct stat info;
        if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                level->kept.insert(name);
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
                level->kept.insert(name);
            }
            continue;
        }
        if (info.st_dev == device) {
            Descriptor child = open_directory_seen(fd, name, info);
            if (child) {
                return {std::move(child), Level{name, info.st_dev, info.st_ino, {}}};
            }
        }
        // Not to be entered: gone only if it is empty (or a mount point
        // that can go, which it cannot while mounted).
        if (unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            level->kept.insert(name);
        }
    }
    return {Descriptor(), Level{}};
}

}  // namespace

bool remove_tree(int parent_fd, const std::string& name) {
    struct stat top;
    if (fstatat(parent_fd, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(top.st_mode)) {
        return unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    Descriptor current = open_directory_seen(parent_fd, name.c_str(), top);
    if (!current) {
        return unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    // Only the directory being emptied is open; the levels above it are
    // remembered by identity and reached again through "..".
    std::vector<Level> levels{Level{name, top.st_dev, top.st_ino, {}}};
    for (;;) {
        std::pair<Descriptor, Level> below =
            next_subdirectory(current.get(), top.st_dev, &levels.back());
        if (below.first) {
            current = std::move(below.first);
            levels.push_back(std::move(below.second));
            continue;
        }
        const Level emptied = std::move(levels.back());
        levels.pop_back();
        if (levels.empty()) {
            return unlinkat(parent_fd, emptied.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
        }
        Descriptor parent(openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info;
        if (!parent || fstat(parent.get(), &info) != 0 ||
            !same_file(info, levels.back().device, levels.back().inode)) {
            // Moved away under us: whatever it now hangs under is not ours
            // to walk.
            return false;
        }
        if (unlinkat(parent.get(), emptied.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            levels.back().kept.insert(emptied.name);
        }
        current = std::move(parent);
    }
}
