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
#include "agent/signing_floor.h"
#include "agent/unpack.h"
#include "download/download.h"
#include "download/fetched_body.h"
#include "download/signature.h"
#include "host/file.h"
#include "host/interrupt.h"
#include "host/path.h"
#include "host/room.h"
#include "host/trace.h"
#include "host/tree_removal.h"
#include "installer_names.h"
#include "shown_text.h"

namespace {

const char* const initialize_failed = "Failed to initialize the install agent.";

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

/// True when `name` in the directory `directory_fd` is a regular file, not
/// a link or anything else: the agent is started by that name, so a link
/// would start whatever it points at.
bool is_regular_entry(int directory_fd, const std::string& name) {
    struct stat info;
    return fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

/// The agent unpacked in `destination`, when its entry script is a regular
/// file there; nothing after reporting otherwise. `destination` is the run's
/// own directory, which nobody else can change, so the name checked through
/// its descriptor is the name started.
std::optional<ProvisionedAgent> agent_in(const std::string& destination, ReportFn report) {
    const Descriptor directory(
        open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory || !is_regular_entry(directory.get(), agent_entry_name)) {
        report(initialize_failed, true);
        return std::nullopt;
    }
    return ProvisionedAgent{agent_entry_path(destination), CacheLock()};
}

/// Unpacks `archive` into `destination` and returns the agent there, or
/// nothing after reporting.
std::optional<ProvisionedAgent> unpack_or_report(const std::string& archive,
                                                 const std::string& destination,
                                                 const WritePlace& place, ReportFn report) {
    if (!unpack_agent_archive(archive, destination, place, report)) {
        if (interrupted_by() == 0) {
            report(initialize_failed, true);
        }
        return std::nullopt;
    }
    return agent_in(destination, report);
}

/// What the run trusts a downloaded agent with: the key that must have
/// signed it (none: nothing is checked), the oldest signing time it accepts,
/// and, with a trusted cache, where the signing floor for this key and name
/// is kept (see signing_floor.h), which counts as well.
struct Trust {
    const PublicKey* key = nullptr;
    std::optional<std::uint64_t> oldest;
    const TrustedDirectory* floor_root = nullptr;
    std::string fingerprint;
    std::string signed_name;
};

/// The later of two optional times.
std::optional<std::uint64_t> later_of(std::optional<std::uint64_t> a,
                                      std::optional<std::uint64_t> b) {
    if (!a || (b && *b > *a)) {
        return b;
    }
    return a;
}

/// `trust`, with the signing time of the agent that the cache holds for the
/// same URL and key as the oldest acceptable, when that is later: an agent
/// that the vendor signed earlier than the one already in use is a rollback.
Trust with_cached_floor(const TrustedDirectory& cache, const CacheRecord& wanted, Trust trust) {
    if (trust.key == nullptr) {
        return trust;
    }
    const std::optional<CacheRecord> cached = read_record(cache);
    if (cached && cached->request_url == wanted.request_url && cached->key == wanted.key) {
        trust.oldest = later_of(trust.oldest, cached->signed_at);
    }
    return trust;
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
    const std::string prefix = staging_directory_prefix.data();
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

/// Fetches the archive's signature and checks it (see
/// check_agent_archive()) against the oldest signing time that `trust`
/// accepts, with the signing floor read now, not when the run began: another
/// run may have raised it meanwhile.
AgentCheck check_signature(AgentDownload& download, const Trust& trust, ReportFn report) {
    const std::optional<std::uint64_t> stored =
        trust.floor_root == nullptr
            ? std::nullopt
            : stored_signing_floor(*trust.floor_root, trust.fingerprint, trust.signed_name);
    const std::optional<std::uint64_t> oldest = later_of(trust.oldest, stored);
    trace("signing floor: stored " + (stored ? std::to_string(*stored) : std::string("none")) +
          ", oldest accepted " + (oldest ? std::to_string(*oldest) : std::string("none")));
    return check_agent_archive(download, *trust.key, oldest, report);
}

/// Fetches the archive, makes sure that it begins as one (see
/// fetched_an_archive()) and, with a key, checks its signature (see
/// check_signature()), hashing it as it arrives; false after reporting.
/// Nothing may happen to a downloaded archive, not even unpacking (libarchive
/// parses it), before this returned true. `*signed_at` gets the signing time.
/// The archive and its signature are two entries in every cache on the way,
/// each kept for its own time: a release published between the GET and the
/// signature's, or a purge of one of them, gives a pair that does not match.
/// So a mismatch (and no other refusal) fetches the signature again, then
/// the archive and its signature, each time asking the caches to check with
/// the origin, before the run is refused; every attempt is checked in full,
/// the archive fetched again is hashed anew, and the record names the GET
/// that brought the bytes finally verified (see replace_agent()).
bool fetch_trusted(AgentDownload& download, const Trust& trust,
                   std::optional<std::uint64_t>* signed_at, ReportFn report) {
    signed_at->reset();
    // A web page or anything else that is no archive is said so before its
    // signature is judged, which could only call it a mismatch.
    const auto fetch_archive = [&] {
        return download.fetch(report, trust.key != nullptr, WhenCut::resumes) &&
               fetched_an_archive(download.fetched_content_type(), download.archive_fd(), report);
    };
    if (!fetch_archive()) {
        return false;
    }
    if (trust.key == nullptr) {
        return true;
    }
    AgentCheck check = check_signature(download, trust, report);
    if (check.outcome == AgentCheck::Outcome::mismatch) {
        trace(
            "signature: it does not match the archive (caches may pair two releases): "
            "fetching the signature again, asking caches to revalidate (Cache-Control: "
            "no-cache)");
        download.ask_caches_to_revalidate();
        check = check_signature(download, trust, report);
    }
    if (check.outcome == AgentCheck::Outcome::mismatch) {
        trace(
            "signature: still does not match the archive: fetching the archive and its "
            "signature again, asking caches to revalidate (Cache-Control: no-cache)");
        if (!fetch_archive()) {
            return false;
        }
        check = check_signature(download, trust, report);
    }
    switch (check.outcome) {
        case AgentCheck::Outcome::verified:
            break;
        case AgentCheck::Outcome::failed:
            return false;
        case AgentCheck::Outcome::mismatch:
        case AgentCheck::Outcome::refused:
            report_refused_agent(report, check);
            return false;
    }
    *signed_at = check.signed_at;
    // Raised before anything is unpacked, so that no failure or interruption
    // from here on, nor the record's removal, lets an older agent in later.
    if (trust.floor_root != nullptr && check.signed_at) {
        switch (raise_signing_floor(*trust.floor_root, trust.fingerprint, trust.signed_name,
                                    *check.signed_at, report)) {
            case FloorRaise::done:
                break;
            case FloorRaise::interrupted:
                return false;
            case FloorRaise::failed:
                report(initialize_failed, true);
                return false;
        }
    }
    return true;
}

/// Replaces the cached agent with the archive that `download` fetches,
/// verified as `trust` says. Fetching and verifying change nothing in the
/// cache, so a refused agent leaves the cached one and its record as they
/// were. Then the record goes first, and the new agent is unpacked into a
/// private directory beside the cached one and moved into its place only
/// when complete, so that no failure or interruption leaves a record that
/// matches an agent other than the one it describes. Call with the cache held
/// exclusively.
Replaced replace_agent(const TrustedDirectory& cache, AgentDownload& download,
                       const CacheRecord& wanted, const Trust& trust, ReportFn report) {
    CacheRecord record = wanted;
    if (!fetch_trusted(download, with_cached_floor(cache, wanted, trust), &record.signed_at,
                       report)) {
        return Replaced::failed;
    }
    if (!remove_record(cache)) {
        report(initialize_failed, true);
        return Replaced::failed;
    }
    remove_stale_staging(cache);
    std::string staging =
        join_path(cache.path(), std::string(staging_directory_prefix.data()) + "XXXXXX");
    if (mkdtemp(&staging[0]) == nullptr) {
        report(initialize_failed, true);
        return Replaced::failed;
    }
    const std::string staging_name = staging.substr(staging.rfind('/') + 1);
    bool complete = unpack_agent_archive_from(download.archive_fd(), staging,
                                              WritePlace::under_home(cache.path()), report);
    if (complete) {
        complete = is_regular_entry(cache.fd(), join_path(staging_name, agent_entry_name));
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
    // The record names the bytes that the GET brought, by the GET's own tag:
    // the HEAD's may name others (another server node, a release published in
    // between), and would let later runs take them for current. When the two
    // differ, this run's HEAD cannot find the record current: the agent runs
    // held alone, and the next run's HEAD fetches again.
    record.entity_tag = download.fetched_entity_tag();
    const bool stored = store_record(cache, record);
    return stored && record.entity_tag == wanted.entity_tag ? Replaced::recorded
                                                            : Replaced::unrecorded;
}

/// Whether the cache's file system has room for the agent that the HEAD
/// announced, unpacked: twice the archive's length, as an estimate, since
/// its own directory, which unpacking checks, can be read only once it has
/// come. Asked before the GET, so that a full HOME costs no download: the
/// run then fetches into its scratch place instead, where the download's own
/// check applies. An unknown length or room counts as room: unpacking and
/// its writes then tell.
bool cache_has_room(const TrustedDirectory& cache, const AgentDownload& download) {
    const curl_off_t length = download.announced_size();
    const std::optional<unsigned long long> free = free_bytes(cache.path());
    if (length <= 0 || !free) {
        return true;
    }
    const unsigned long long needed = 2 * static_cast<unsigned long long>(length);
    if (needed <= *free) {
        return true;
    }
    trace("cache room: " + std::to_string(needed) +
          " bytes needed to unpack the agent (twice the announced length), " +
          std::to_string(*free) + " free: fetching into the scratch directory, uncached");
    return false;
}

/// How provision_from_cache() ended.
enum class FromCache {
    provided,       ///< the agent is set
    failed,         ///< reported, or interrupted while waiting
    without_cache,  ///< the cache could not be had in time, or has no room: do without it
};

/// The cached agent that `wanted` describes, fetched and installed first when
/// the cache holds another, into `*agent`. Checks are made under the lock
/// only, and again after every change of lock, because flock cannot turn an
/// exclusive lock into a shared one without letting go in between. A wait
/// that times out changes nothing: the run does without the cache, so that
/// neither a stuck run nor an agent that runs another installer of this
/// release (which waits for the cache its parent holds) waits forever. A
/// cache without room for the new agent (see cache_has_room()) is done
/// without as well, before anything is fetched.
FromCache provision_from_cache(const TrustedDirectory& cache, AgentDownload& download,
                               const CacheRecord& wanted, const Trust& trust, ReportFn report,
                               std::optional<ProvisionedAgent>* agent) {
    const std::string entry = agent_entry_path(join_path(cache.path(), agent_directory_name));
    // Checked again after every change of lock, and while waiting; traced
    // only when the finding changes, so that one finding is one line.
    std::string last_finding;
    const auto current = [&] {
        const bool matches = record_matches(cache, wanted),
                   complete = matches && holds_complete_agent(cache);
        const std::string finding =
            "cache record: wanted ETag line \"" + shown_text(wanted.entity_tag) + "\", URL " +
            url_for_trace(wanted.request_url) + ", key \"" + shown_text(wanted.key) + "\": " +
            (!matches   ? "the record differs or is missing"
             : complete ? "matches, agent complete"
                        : "matches, agent incomplete");
        if (finding != last_finding) {
            trace(finding);
            last_finding = finding;
        }
        return complete;
    };
    const auto ended = [](LockWait wait) {
        return wait == LockWait::interrupted ? FromCache::failed : FromCache::without_cache;
    };
    CacheLock lock(cache, report);
    for (;;) {
        LockWait wait = lock.wait_for(LockKind::shared);
        if (wait != LockWait::taken) {
            return ended(wait);
        }
        if (current()) {
            agent->emplace(ProvisionedAgent{entry, std::move(lock)});
            return FromCache::provided;
        }
        lock.release();
        // While waiting to change the cache, take what another run may have
        // installed meanwhile, so that runs started together fetch it once.
        wait = lock.wait_for_exclusive_unless(current);
        if (wait != LockWait::taken) {
            return ended(wait);
        }
        if (lock.kind() == LockKind::shared) {
            agent->emplace(ProvisionedAgent{entry, std::move(lock)});
            return FromCache::provided;
        }
        if (!current()) {
            if (!cache_has_room(cache, download)) {
                return FromCache::without_cache;
            }
            switch (replace_agent(cache, download, wanted, trust, report)) {
                case Replaced::failed:
                    return FromCache::failed;
                case Replaced::unrecorded:
                    // No record can say it is current: run it still held alone.
                    agent->emplace(ProvisionedAgent{entry, std::move(lock)});
                    return FromCache::provided;
                case Replaced::recorded:
                    break;
            }
        }
        lock.release();
    }
}

/// Fetches the archive into the work directory, verifies it and unpacks it
/// there: the run's own agent, used once, as when no cache can be trusted.
std::optional<ProvisionedAgent> provision_without_cache(AgentDownload& download,
                                                        const std::string& work_directory,
                                                        const WritePlace& work_place,
                                                        const Trust& trust, ReportFn report) {
    std::optional<std::uint64_t> signed_at;
    if (!fetch_trusted(download, trust, &signed_at, report)) {
        return std::nullopt;
    }
    if (!unpack_agent_archive_from(download.archive_fd(), work_directory, work_place, report)) {
        if (interrupted_by() == 0) {
            report(initialize_failed, true);
        }
        return std::nullopt;
    }
    return agent_in(work_directory, report);
}

}  // namespace

std::optional<ProvisionedAgent> provision_agent(
    const std::string& work_directory, const WritePlace& work_place,
    const std::string& carried_archive, const std::string& agent_url,
    const std::optional<PublicKey>& key, ReportFn report, std::optional<std::uint64_t> oldest) {
    const std::string local_archive =
        carried_archive.empty() ? std::string() : join_path(work_directory, carried_archive);
    trace(local_archive.empty() ? "agent: not carried; asking the server"
                                : "agent: carried as " + shown_text(local_archive));
    if (!local_archive.empty()) {
        return unpack_or_report(local_archive, work_directory, work_place, report);
    }

    std::optional<TrustedDirectory> cache = open_agent_cache();
    const std::string request_url = agent_request_url(agent_url);
    const std::string archive = join_path(work_directory, agent_archive_name);
    std::optional<AgentDownload> download =
        AgentDownload::start(archive, request_url, work_place, report);
    if (!download || !download->ask(report)) {
        return std::nullopt;
    }
    Trust trust;
    trust.key = key ? &*key : nullptr;
    trust.oldest = oldest;
    const CacheRecord wanted{download->entity_tag(), request_url,
                             key ? key_fingerprint(*key) : std::string()};
    if (key && wanted.key.empty()) {
        // Without its fingerprint the key could not be told apart in the
        // record from no key at all.
        cache.reset();
    }
    if (cache && key) {
        trust.floor_root = &*cache;
        trust.fingerprint = wanted.key;
        trust.signed_name = served_file_name(request_url);
    }
    if (!cache) {
        // A cache that others could have planted or could swap is none of
        // ours: the run fetches into its own directory, as if carried.
        return provision_without_cache(*download, work_directory, work_place, trust, report);
    }
    std::optional<ProvisionedAgent> agent;
    switch (provision_from_cache(*cache, *download, wanted, trust, report, &agent)) {
        case FromCache::provided:
            return agent;
        case FromCache::failed:
            return std::nullopt;
        case FromCache::without_cache:
            break;
    }
    // The agent that the cache holds for this URL and key still sets the
    // oldest acceptable one.
    return provision_without_cache(*download, work_directory, work_place,
                                   with_cached_floor(*cache, wanted, trust), report);
}
