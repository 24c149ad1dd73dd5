#include "agent/cache_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "installer_names.h"

namespace {

/// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    /// Closes now; false when close() reports a failed write.
    bool close_now() { return close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

bool write_all(int fd, const std::string& text) {
    std::string::size_type written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::string::size_type>(n);
    }
    return true;
}

}  // namespace

std::string record_text(const CacheRecord& record) {
    return record.entity_tag + "\n" + record.request_url + "\n";
}

bool record_matches(const TrustedDirectory& cache_root, const CacheRecord& record) {
    if (record.entity_tag.empty()) {
        return false;
    }
    Descriptor file(
        openat(cache_root.fd(), entity_tag_file_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (file.get() < 0 || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const std::string expected = record_text(record);
    // One byte more than could match, so that a longer record shows.
    std::string content(expected.size() + 1, '\0');
    std::string::size_type filled = 0;
    while (filled < content.size()) {
        const ssize_t n = read(file.get(), &content[filled], content.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::string::size_type>(n);
    }
    content.resize(filled);
    return content == expected;
}

bool remove_record(const TrustedDirectory& cache_root) {
    return unlinkat(cache_root.fd(), entity_tag_file_name, 0) == 0 || errno == ENOENT;
}

bool store_record(const TrustedDirectory& cache_root, const CacheRecord& record) {
    if (record.entity_tag.empty()) {
        return false;
    }
    std::string temporary = cache_root.path() + path_separator + entity_tag_file_name + ".XXXXXX";
    Descriptor file(mkostemp(&temporary[0], O_CLOEXEC));
    if (file.get() < 0) {
        return false;
    }
    const std::string name = temporary.substr(temporary.rfind('/') + 1);
    if (!write_all(file.get(), record_text(record)) || !file.close_now() ||
        renameat(cache_root.fd(), name.c_str(), cache_root.fd(), entity_tag_file_name) != 0) {
        unlinkat(cache_root.fd(), name.c_str(), 0);
        return false;
    }
    return true;
}
