#include "agent/cache.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "bootstrap/constants.h"

std::string cache_root_directory() {
    const char* home = getenv("HOME");
    std::string base = (home != nullptr && home[0] != '\0') ? home : fallback_home;
    if (base.size() > 1 && base.back() != '/') {
        base += path_separator;
    }
    return base + cache_root_relative_path;
}

std::string cached_agent_directory() {
    const std::string directory = cache_root_directory() + agent_directory_name + path_separator;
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
