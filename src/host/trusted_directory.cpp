#include "host/trusted_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "host/path.h"

namespace {

const int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};

bool descriptor_is_trusted(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && is_trusted_directory(info);
}

}  // namespace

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

std::optional<TrustedDirectory> open_trusted_directory(const std::string& path) {
    const std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
    if (!resolved || resolved.get()[0] != '/') {
        return std::nullopt;
    }
    const int root = open("/", directory_flags);
    if (root < 0) {
        return std::nullopt;
    }
    TrustedDirectory current(root, "/");
    if (!descriptor_is_trusted(root)) {
        return std::nullopt;
    }
    // Created nothing: a missing level means the path changed since realpath.
    return open_trusted_descendant(current, resolved.get() + 1, 0);
}

std::optional<TrustedDirectory> open_trusted_child(const TrustedDirectory& parent,
                                                   const std::string& name, mode_t mode) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    int fd = openat(parent.fd(), name.c_str(), directory_flags);
    if (fd < 0 && errno == ENOENT && mode != 0) {
        // Another run may make it at the same moment; the open below decides.
        if (mkdirat(parent.fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
            return std::nullopt;
        }
        fd = openat(parent.fd(), name.c_str(), directory_flags);
    }
    if (fd < 0) {
        return std::nullopt;
    }
    TrustedDirectory child(fd, join_path(parent.path(), name));
    if (!descriptor_is_trusted(fd)) {
        return std::nullopt;
    }
    return child;
}

std::optional<TrustedDirectory> open_trusted_descendant(const TrustedDirectory& base,
                                                        const std::string& relative, mode_t mode) {
    std::optional<TrustedDirectory> current;
    const TrustedDirectory* parent = &base;
    std::string::size_type start = 0;
    while (start <= relative.size()) {
        std::string::size_type slash = relative.find('/', start);
        if (slash == std::string::npos) {
            slash = relative.size();
        }
        if (slash > start) {
            current = open_trusted_child(*parent, relative.substr(start, slash - start), mode);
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
            return std::nullopt;
        }
        return TrustedDirectory(fd, base.path());
    }
    return current;
}
