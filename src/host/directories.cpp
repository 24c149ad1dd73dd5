/*
 * Walks a path from left to right, checking or creating each prefix that ends before a slash and
 * then the whole path, so a parent is handled before its child.
 */
#include "host/directories.h"

#include <errno.h>
#include <sys/stat.h>

int ensure_directory(const std::string& path, mode_t mode) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        mkdir(path.c_str(), mode);
        return 0;
    }
    if (S_ISDIR(info.st_mode)) {
        return 0;
    }
    errno = ENOTDIR;
    return -1;
}

int make_directories(const std::string& path, mode_t mode) {
    std::string::size_type resume = 0;
    for (;;) {
        const std::string::size_type slash = path.find('/', resume);
        if (slash == std::string::npos) {
            break;
        }
        // A leading "/" or the second of two in a row names no new component.
        if (slash != resume) {
            const int result = ensure_directory(path.substr(0, slash), mode);
            if (result != 0) {
                return result;
            }
        }
        // For "/a//b" the loop handles only "/a"; the call after it takes "/a//b" itself.
        resume = slash + 1;
    }
    return ensure_directory(path, mode);
}
