#include "agent/provision.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "agent/cache.h"
#include "agent/cache_guard.h"
#include "agent/unpack.h"
#include "bootstrap/constants.h"
#include "download/download.h"
#include "host/directories.h"

namespace {

const char* const unzip_tool = "unzip";
const mode_t cache_directory_mode = 0700;

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

/// The carried agent archive in the work directory, or "".
std::string find_local_archive(const std::string& work_directory) {
    const std::string preferred = local_archive_path(work_directory);
    struct stat info;
    if (stat(preferred.c_str(), &info) == 0) {
        return preferred;
    }
    const std::string listing = preferred.substr(0, preferred.rfind('/'));
    std::unique_ptr<DIR, DirectoryCloser> directory(opendir(listing.c_str()));
    if (!directory) {
        return std::string();
    }
    while (const struct dirent* entry = readdir(directory.get())) {
        if (is_local_archive_name(entry->d_name)) {
            return listing + "/" + entry->d_name;
        }
    }
    return std::string();
}

/// Unpacks `archive` into `destination` and returns the entry script there,
/// or "" after reporting.
std::string unpack_or_report(const std::string& archive, const std::string& destination,
                             ReportFn report) {
    if (!unpack_agent_archive(archive, destination, unzip_tool, report)) {
        report("Failed to initialize the install agent.", true);
        return std::string();
    }
    return agent_entry_path(destination);
}

}  // namespace

std::string local_archive_path(const std::string& work_directory) {
    std::string path = work_directory;
    if (path.empty() || path.back() != '/') {
        path += path_separator;
    }
    return path + agent_archive_name;
}

bool is_local_archive_name(const std::string& name) {
    const std::size_t prefix = std::strlen(local_archive_prefix);
    const std::size_t suffix = std::strlen(local_archive_suffix);
    return name.size() >= prefix + suffix && name.compare(0, prefix, local_archive_prefix) == 0 &&
           name.compare(name.size() - suffix, suffix, local_archive_suffix) == 0;
}

std::string provision_agent(const std::string& work_directory, const std::string& agent_url,
                            ReportFn report) {
    const std::string local_archive = find_local_archive(work_directory);
    if (!local_archive.empty()) {
        return unpack_or_report(local_archive, work_directory, report);
    }

    const std::string cache_root = cache_root_directory();
    const std::string agent_directory = cache_root + agent_directory_name;
    // A failure here shows up when the agent is unpacked into the directory.
    make_directories(agent_directory, cache_directory_mode);

    const std::string download_target = work_directory + path_separator + agent_archive_name;
    if (!cache_is_private(home_base_directory(), cache_root)) {
        // Someone else could have planted this cache: use none of it, and
        // treat the download as a carried archive. Squatting costs a download.
        if (!download_agent_for_cache(download_target, agent_url, std::string(), report)) {
            return std::string();
        }
        return unpack_or_report(download_target, work_directory, report);
    }

    const CacheLock lock(cache_root);
    if (!download_agent_for_cache(download_target, agent_url, cache_root, report)) {
        return std::string();
    }
    const std::string cached = cached_agent_directory_in(cache_root);
    if (!cached.empty()) {
        return agent_entry_path(cached);
    }
    return unpack_or_report(download_target, agent_directory, report);
}
