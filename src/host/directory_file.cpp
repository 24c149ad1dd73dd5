/*
 * Reads and replaces small files by name relative to an open directory descriptor. A read checks
 * type and size on the file it has opened, before it allocates. A replacement is prepared under a
 * temporary name in the same directory, which lets one rename put it in place.
 */
#include "host/directory_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/file.h"
#include "host/path.h"
#include "installer_names.h"

std::optional<std::string> read_directory_file(const TrustedDirectory& directory, const char* name,
                                               std::size_t limit) {
    // O_NONBLOCK keeps a FIFO from holding the open before S_ISREG can refuse it.
    const Descriptor file(
        openat(directory.fd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info;
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::nullopt;
    }
    // The directory is trusted: nobody else can change the file meanwhile.
    std::string content(static_cast<std::size_t>(info.st_size), '\0');
    if (!content.empty() && !read_exactly_at(file.get(), 0, &content[0], content.size())) {
        return std::nullopt;
    }
    return content;
}

bool replace_directory_file(const TrustedDirectory& directory, const char* name,
                            const std::string& text) {
    std::string temporary = join_path(directory.path(), std::string(name) + replacement_file_suffix);
    // mkostemp() writes the name it chose into the string, so the bare name is cut out only
    // afterwards.
    Descriptor file(mkostemp(&temporary[0], O_CLOEXEC));
    if (!file) {
        return false;
    }
    const std::string temporary_name = temporary.substr(temporary.rfind('/') + 1);
    // The chain stops at the first failure, so the rename is reached only once the text is
    // written, flushed and closed without error.
    if (write_all(file.get(), text.data(), text.size()) != 0 || fsync(file.get()) != 0 ||
        !file.close_now() ||
        renameat(directory.fd(), temporary_name.c_str(), directory.fd(), name) != 0) {
        unlinkat(directory.fd(), temporary_name.c_str(), 0);
        return false;
    }
    return true;
}
