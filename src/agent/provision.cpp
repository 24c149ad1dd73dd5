#include "agent/provision.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "agent/agent_signature.h"
#include "agent/cache.h"
#include "agent/cache_record.h"
#include "agent/unpack.h"
#include "download/download.h"
#include "host/interrupt.h"
#include "host/path.h"
#include "host/tree_removal.h"
#include "installer_names.h"

namespace {

const char* const initialize_failed = "Failed to initialize the install agent.";
/// Start of the names of the private directories in which a new agent is
/// unpacked before it takes the cached agent's place.
std::string staging_prefix() {
    return std::string(".") + agent_directory_name + "-";
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

/// The carried agent archive in the work directory, or "": whatever there
/// is_carried_agent_name() takes, "InstallAgent.zip" first.
std::string find_local_archive(const std::string& work_directory) {
    const std::string preferred = join_path(work_directory, agent_archive_name);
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
        if (is_carried_agent_name(entry->d_name)) {
            return join_path(listing, entry->d_name);
        }
    }
    return std::string();
}

/// Unpacks `archive` into `destination` and returns the agent there, or
/// nothing after reporting.
std::optional<ProvisionedAgent> unpack_or_report(const std::string& archive,
                                                 const std::string& destination, ReportFn report) {
    if (!unpack_agent_archive(archive, destination, report)) {
        if (interrupted_by() == 0) {
            report(initialize_failed, true);
        }
        return std::nullopt;
    }
    return ProvisionedAgent{agent_entry_path(destination), CacheLock()};
}

/// Removes what runs that ended half-way left in the cache root. Only while
/// the cache is held exclusively: then nobody else is unpacking.
void remove_stale_staging(const TrustedDirectory& cache) {
    const int fd = openat(cache.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirectoryCloser> directory(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!directory) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    const std::string prefix = staging_prefix();
    std::vector<std::string> stale;
    while (const struct dirent* entry = readdir(directory.get())) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
            stale.push_back(entry->d_name);
        }
    }
    for (const std::string& name : stale) {
        remove_tree(cache.fd(), name);
    }
}

enum class Replaced { failed, recorded, unrecorded };

/// Fetches the archive into `archive` and, with a `key`, checks its
/// signature; false after reporting. Nothing may happen to a downloaded
/// archive, not even unpacking (unzip parses it), before this returned true.
bool fetch_trusted(AgentDownload& download, const std::string& archive, const PublicKey* key,
                   ReportFn report) {
    if (!download.fetch(report)) {
        return false;
    }
    return key == nullptr || verify_agent_archive(download, archive, *key, report);
}

/// Replaces the cached agent with the archive that `download` fetches into
/// `archive`, verified with `key` when there is one. The record goes first,
/// and the new agent is unpacked into a private directory beside the cached
/// one and moved into its place only when complete, so that no failure or
/// interruption leaves a record that matches an agent other than the one it
/// describes. Call with the cache held exclusively.
Replaced replace_agent(const TrustedDirectory& cache, AgentDownload& download,
                       const CacheRecord& wanted, const std::string& archive, const PublicKey* key,
                       ReportFn report) {
    if (!remove_record(cache)) {
        report(initialize_failed, true);
        return Replaced::failed;
    }
    if (!fetch_trusted(download, archive, key, report)) {
        return Replaced::failed;
    }
    remove_stale_staging(cache);
    std::string staging = join_path(cache.path(), staging_prefix() + "XXXXXX");
    if (mkdtemp(&staging[0]) == nullptr) {
        report(initialize_failed, true);
        return Replaced::failed;
    }
    const std::string staging_name = staging.substr(staging.rfind('/') + 1);
    bool complete = unpack_agent_archive(archive, staging, report);
    if (complete) {
        const std::string entry = join_path(staging_name, agent_entry_name);
        struct stat info;
        complete = fstatat(cache.fd(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(info.st_mode);
    }
    if (complete && interrupted_by() == 0) {
        remove_tree(cache.fd(), agent_directory_name);
        complete =
            renameat(cache.fd(), staging_name.c_str(), cache.fd(), agent_directory_name) == 0;
    } else {
        complete = false;
    }
    if (!complete) {
        remove_tree(cache.fd(), staging_name);
        if (interrupted_by() == 0) {
            report(initialize_failed, true);
        }
        return Replaced::failed;
    }
    return store_record(cache, wanted) ? Replaced::recorded : Replaced::unrecorded;
}

/// The cached agent that `wanted` describes, fetched and installed first when
/// the cache holds another; nothing after reporting, or when interrupted
/// while waiting for the cache. Checks are made under the lock only, and
/// again after every change of lock, because flock cannot turn an exclusive
/// lock into a shared one without letting go in between.
std::optional<ProvisionedAgent> provision_from_cache(const TrustedDirectory& cache,
                                                     AgentDownload& download,
                                                     const CacheRecord& wanted,
                                                     const std::string& archive,
                                                     const PublicKey* key, ReportFn report) {
    const std::string entry = agent_entry_path(join_path(cache.path(), agent_directory_name));
    const auto current = [&] {
        return record_matches(cache, wanted) && holds_complete_agent(cache);
    };
    CacheLock lock(cache);
    for (;;) {
        if (!lock.wait_for(LockKind::shared)) {
            return std::nullopt;
        }
        if (current()) {
            return ProvisionedAgent{entry, std::move(lock)};
        }
        lock.release();
        // While waiting to change the cache, take what another run may have
        // installed meanwhile, so that runs started together fetch it once.
        const std::optional<LockKind> held = lock.wait_for_exclusive_unless(current);
        if (!held) {
            return std::nullopt;
        }
        if (*held == LockKind::shared) {
            return ProvisionedAgent{entry, std::move(lock)};
        }
        if (!current()) {
            switch (replace_agent(cache, download, wanted, archive, key, report)) {
                case Replaced::failed:
                    return std::nullopt;
                case Replaced::unrecorded:
                    // No record can say it is current: run it still held alone.
                    return ProvisionedAgent{entry, std::move(lock)};
                case Replaced::recorded:
                    break;
            }
        }
        lock.release();
    }
}

}  // namespace

std::optional<ProvisionedAgent> provision_agent(const std::string& work_directory,
                                                const std::string& agent_url,
                                                const std::optional<PublicKey>& key,
                                                ReportFn report) {
    const std::string local_archive = find_local_archive(work_directory);
    if (!local_archive.empty()) {
        return unpack_or_report(local_archive, work_directory, report);
    }

    const std::optional<TrustedDirectory> cache = open_agent_cache();
    const std::string request_url = agent_request_url(agent_url);
    const std::string archive = join_path(work_directory, agent_archive_name);
    std::optional<AgentDownload> download = AgentDownload::start(archive, request_url, report);
    if (!download || !download->ask(report)) {
        return std::nullopt;
    }
    const PublicKey* const verify_with = key ? &*key : nullptr;
    if (!cache) {
        // A cache that others could have planted or could swap is none of
        // ours: the run fetches into its own directory, as if carried.
        if (!fetch_trusted(*download, archive, verify_with, report)) {
            return std::nullopt;
        }
        return unpack_or_report(archive, work_directory, report);
    }
    const CacheRecord wanted{download->entity_tag(), request_url,
                             key ? key_id_hex(key->key_id) : std::string()};
    return provision_from_cache(*cache, *download, wanted, archive, verify_with, report);
}
