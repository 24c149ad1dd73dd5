#include "agent/cache_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "host/file.h"
#include "host/path.h"
#include "installer_names.h"

namespace {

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

/// The longest key id line: sixteen hex digits and a line feed.
const std::string::size_type max_key_id_line = 17;

/// True for one key id as key_id_hex() writes it, followed by a line feed.
bool is_key_id_line(const std::string& line) {
    if (line.size() < 2 || line.size() > max_key_id_line || line.back() != '\n') {
        return false;
    }
    for (std::string::size_type i = 0; i + 1 < line.size(); ++i) {
        const char c = line[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string record_text(const CacheRecord& record) {
    std::string text = record.entity_tag + "\n" + record.request_url + "\n";
    if (!record.key_id.empty()) {
        text += record.key_id + "\n";
    }
    return text;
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
    const std::string::size_type limit =
        expected.size() + (record.key_id.empty() ? max_key_id_line : 0) + 1;
    std::string content(limit, '\0');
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
    if (content == expected) {
        return true;
    }
    // A verified agent is no less trustworthy for a run that verifies nothing.
    return record.key_id.empty() && content.compare(0, expected.size(), expected) == 0 &&
           is_key_id_line(content.substr(expected.size()));
}

bool remove_record(const TrustedDirectory& cache_root) {
    return unlinkat(cache_root.fd(), entity_tag_file_name, 0) == 0 || errno == ENOENT;
}

bool store_record(const TrustedDirectory& cache_root, const CacheRecord& record) {
    if (record.entity_tag.empty()) {
        return false;
    }
    std::string temporary =
        join_path(cache_root.path(), std::string(entity_tag_file_name) + ".XXXXXX");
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
