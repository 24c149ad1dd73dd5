#include "agent/cache.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "bootstrap/constants.h"

std::string home_base_directory() {
    const char* home = getenv("HOME");
    return (home != nullptr && home[0] != '\0') ? home : fallback_home;
}

std::string cache_root_directory() {
    std::string base = home_base_directory();
    if (base.size() > 1 && base.back() != '/') {
        base += path_separator;
    }
    return base + cache_root_relative_path;
}

std::string cached_agent_directory() {
    return cached_agent_directory_in(cache_root_directory());
}

std::string cached_agent_directory_in(const std::string& cache_root) {
    const std::string directory = cache_root + agent_directory_name + path_separator;
    struct stat info;
    if (stat(agent_entry_path(directory).c_str(), &info) != 0) {
        return std::string();
    }
    return directory;
}

std::string agent_entry_path(const std::string& directory) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') {
        path += path_separator;
    }
    return path + agent_entry_name;
}
