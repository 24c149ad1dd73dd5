/*
 * Opens directories one path component at a time and checks each through its open descriptor
 * before going below it. An absolute path is first resolved, then walked from "/" by
 * open_trusted_descendant(), which calls open_trusted_child() per component. A failure at any
 * level ends the walk and is recorded as a rule, a path and an errno, which describe() turns into
 * words.
 */
#include "host/trusted_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

#include "host/path.h"
#include "shown_text.h"

namespace {

// O_NOFOLLOW guards only the last component of what is opened, which is why the walk hands
// openat() a single name each time.
const int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};

// `error` stays 0 when a check on the directory's attributes refuses it, since no system call
// failed then.
void refuse(Distrust* why, Distrust::Rule rule, const std::string& path, int error = 0) {
    if (why != nullptr) {
        *why = Distrust{rule, path, error};
    }
}

/// The rule that `info` breaks, or none.
Distrust::Rule broken_rule(const struct stat& info) {
    // The order decides which rule is reported when several are broken: type, then owner, then
    // mode. is_trusted_directory() repeats the first two tests, so once they have passed here, its
    // refusal can only mean the write bits.
    if (!S_ISDIR(info.st_mode)) {
        return Distrust::Rule::not_directory;
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        return Distrust::Rule::owner;
    }
    return is_trusted_directory(info) ? Distrust::Rule::none : Distrust::Rule::writable;
}

// Judges the directory already open at `fd`, not whatever `path` names by now; `path` serves only
// for the report.
bool descriptor_is_trusted(int fd, const std::string& path, Distrust* why) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        refuse(why, Distrust::Rule::unusable, path, errno);
        return false;
    }
    const Distrust::Rule rule = broken_rule(info);
    if (rule != Distrust::Rule::none) {
        refuse(why, rule, path);
        return false;
    }
    return true;
}

/// The rule behind a failed open of `path` with directory_flags.
Distrust::Rule rule_of_open_error(int error) {
    switch (error) {
        case ENOENT:
            return Distrust::Rule::missing;
        case ELOOP:
            return Distrust::Rule::link;
        case ENOTDIR:
            return Distrust::Rule::not_directory;
        default:
            return Distrust::Rule::unusable;
    }
}

}  // namespace

std::string describe(const Distrust& distrust, const std::string& checked) {
    // A refusal without a level falls back to the caller's wording, so an empty path with rule
    // `missing` and `checked` "it" gives "it does not exist".
    const std::string level = shown_text(distrust.path.empty() ? checked : distrust.path);
    switch (distrust.rule) {
        case Distrust::Rule::none:
            return std::string();
        case Distrust::Rule::not_absolute:
            return shown_text(checked) + " is not an absolute path";
        case Distrust::Rule::missing:
            return level + " does not exist";
        case Distrust::Rule::not_directory:
            return level + " is not a directory";
        case Distrust::Rule::link:
            return level + " is a symbolic link";
        case Distrust::Rule::owner:
            return level + " is owned by another user";
        case Distrust::Rule::writable:
            return level + " is writable by others";
        case Distrust::Rule::unusable:
            return level + " cannot be used (" +
                   std::string(distrust.error != 0 ? std::strerror(distrust.error) : "unknown") +
                   ")";
    }
    return std::string();
}

// For a directory owned by root, mode 1777 passes through its sticky bit, while 0775 fails on the
// group's write bit.
bool is_trusted_directory(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) {
        return false;
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        return false;
    }
    // A group of our own is no exception: others may share it.
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

std::optional<TrustedDirectory> open_trusted_directory(const std::string& path, Distrust* why) {
    const std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
    if (!resolved) {
        const int error = errno;
        refuse(why, error == ENOENT ? Distrust::Rule::missing : rule_of_open_error(error), path,
               error);
        return std::nullopt;
    }
    if (resolved.get()[0] != '/') {
        refuse(why, Distrust::Rule::not_absolute, path);
        return std::nullopt;
    }
    const int root = open("/", directory_flags);
    if (root < 0) {
        refuse(why, Distrust::Rule::unusable, "/", errno);
        return std::nullopt;
    }
    // Takes ownership of `root` before the check, so that the early return below closes it.
    TrustedDirectory current(root, "/");
    if (!descriptor_is_trusted(root, "/", why)) {
        return std::nullopt;
    }
    // Created nothing: a missing level means the path changed since realpath.
    return open_trusted_descendant(current, resolved.get() + 1, 0, why);
}

std::optional<TrustedDirectory> open_trusted_child(const TrustedDirectory& parent,
                                                   const std::string& name, mode_t mode,
                                                   Distrust* why) {
    const std::string path = join_path(parent.path(), name);
    // A name with "/" would let openat() follow links in its earlier components, and ".." would
    // climb out of the checked parent, so both are refused before any system call. `path` is
    // joined first only so that the refusal can name it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        refuse(why, Distrust::Rule::unusable, path, EINVAL);
        return std::nullopt;
    }
    int fd = openat(parent.fd(), name.c_str(), directory_flags);
    // A `mode` of 0 means "open only": a missing entry is then refused as `missing` instead of
    // being made. open_trusted_directory() relies on this.
    if (fd < 0 && errno == ENOENT && mode != 0) {
        // Another run may make it at the same moment; the open below decides.
        if (mkdirat(parent.fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
            refuse(why, Distrust::Rule::unusable, path, errno);
            return std::nullopt;
        }
        fd = openat(parent.fd(), name.c_str(), directory_flags);
    }
    if (fd < 0) {
        // Saved first, because the fstatat() below may overwrite errno and the report needs the
        // reason the open failed.
        const int error = errno;
        // O_NOFOLLOW with O_DIRECTORY gives ENOTDIR for a link: ask the entry.
        struct stat entry;
        const bool link = fstatat(parent.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(entry.st_mode);
        refuse(why, link ? Distrust::Rule::link : rule_of_open_error(error), path, error);
        return std::nullopt;
    }
    TrustedDirectory child(fd, path);
    // Applies to a directory just made as well: one that another user put there first, after which
    // mkdirat() gave EEXIST, fails here on its owner.
    if (!descriptor_is_trusted(fd, path, why)) {
        return std::nullopt;
    }
    return child;
}

std::optional<TrustedDirectory> open_trusted_descendant(const TrustedDirectory& base,
                                                        const std::string& relative, mode_t mode,
                                                        Distrust* why) {
    std::optional<TrustedDirectory> current;
    const TrustedDirectory* parent = &base;
    std::string::size_type start = 0;
    // For "a//b" the passes see "a", an empty component that is skipped, and "b"; `start` then
    // becomes 5, past the size of 4, and the loop ends. An empty `relative` makes one pass that
    // opens nothing.
    while (start <= relative.size()) {
        std::string::size_type slash = relative.find('/', start);
        if (slash == std::string::npos) {
            slash = relative.size();
        }
        if (slash > start) {
            // `parent` may point into `current`. The child is opened completely before the
            // assignment replaces the old level and closes its descriptor, so the parent stays
            // open as long as it is needed; `parent` must then be set again.
            current = open_trusted_child(*parent, relative.substr(start, slash - start), mode, why);
            if (!current) {
                return std::nullopt;
            }
            parent = &*current;
        }
        start = slash + 1;
    }
    if (!current) {
        // No component at all: the base itself, opened anew for its own owner.
        const int fd = openat(base.fd(), ".", directory_flags);
        if (fd < 0) {
            refuse(why, Distrust::Rule::unusable, base.path(), errno);
            return std::nullopt;
        }
        return TrustedDirectory(fd, base.path());
    }
    return current;
}
