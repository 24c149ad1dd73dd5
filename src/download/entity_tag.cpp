#include "download/entity_tag.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "bootstrap/constants.h"
#include "host/file.h"

namespace {

std::string record_path(const std::string& cache_root) {
    return cache_root + path_separator + entity_tag_file_name;
}

}  // namespace

std::size_t capture_entity_tag(char* line, std::size_t size, std::size_t count, void* buffer) {
    const std::size_t n = size * count;
    const std::size_t prefix_length = entity_tag_header_prefix.size();
    if (n < prefix_length ||
        strncasecmp(line, entity_tag_header_prefix.c_str(), prefix_length) != 0) {
        return n;
    }
    if (n + 1 > entity_tag_buffer_size) {
        static const char message[] = "Internal Error: HTTP header data longer than expected\n";
        std::fwrite(message, 1, sizeof message - 1, stderr);
        std::fflush(stderr);
        return n;
    }
    char* tag = static_cast<char*>(buffer);
    std::memset(tag, 0, n + 1);
    std::memcpy(tag, line, n - 1);
    return n;
}

bool entity_tag_matches(const std::string& cache_root, const std::string& tag) {
    if (tag.empty()) {
        return false;
    }
    const std::string path = record_path(cache_root);
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    // Never read more than could possibly match.
    return read_line(file.get(), tag.size()) == tag;
}

void store_entity_tag(const std::string& cache_root, const std::string& tag) {
    if (cache_root.empty() || tag.empty()) {
        return;
    }
    File file(std::fopen(record_path(cache_root).c_str(), "wb"));
    if (file) {
        std::fwrite(tag.data(), 1, tag.size(), file.get());
    }
}
