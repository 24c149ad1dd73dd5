// Making an unpacked install agent available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/cache_lock.h"
#include "download/signature.h"
#include "host/room.h"
#include "report.h"

/// An agent ready to run, and the hold on the cache that keeps it in place:
/// keep the object alive until the agent has ended.
struct ProvisionedAgent {
    /// The path of the agent's entry script.
    std::string entry_script;
    /// Held (shared, or exclusive when the record could not be written) while
    /// the agent comes from the cache; holds nothing otherwise.
    CacheLock lock;
};

/// The agent to run, or nothing after reporting why not (an interrupted wait
/// for the cache reports nothing). `work_place` is where `work_directory`
/// lies, as room messages name it. `carried_archive` names the payload's
/// member that is the carried agent archive ("" for none: see
/// PayloadFacts::carried_agent); only that file of `work_directory` is ever
/// taken for one, so that nothing else lying there (beside an executable run
/// in test mode, say) can be run as the agent. It is unpacked there, with no
/// network or cache, and no signature check: it is trusted as the installer
/// that carries it is.
/// Otherwise the server is asked for the archive's entity tag (so an
/// unreachable server fails the run even with an agent cached) and the
/// per-user cache is used when it can be trusted (see open_agent_cache()):
/// its agent is reused when its record matches this run's (entity tag,
/// request URL and the fingerprint of `key`, see record_matches()), else the
/// archive is downloaded into the work directory, verified with `key` when
/// there is one (see check_agent_archive(); no agent signed before `oldest`,
/// nor before the agent cached for the same URL and key, nor before the
/// signing floor that the trusted cache keeps for the key and the request
/// URL's file name (see signing_floor.h), is accepted: that fails the run and
/// leaves the cache as it was; an accepted signing time raises that floor
/// before anything is unpacked), unpacked beside the cached agent,
/// checked, moved into its place and recorded, all while no other run holds
/// the cache. Without a trusted cache, when the cache cannot be had within
/// cache_lock_wait_bound (another run holds it: see CacheLock), or when its
/// file system has less room than twice the length that the HEAD announced
/// (found before the GET, so a full HOME costs no download), the archive is
/// downloaded, verified and unpacked into the work directory, and the cache
/// stays as it was, but for the signing floor, which a trusted cache's run
/// still honours and raises. Every agent's entry script must be a regular file where
/// it was unpacked; a link or anything else fails the run. An archive that
/// does not match its signature is not refused at once: the signature, then
/// both, are fetched once more with caches asked to revalidate, since caches
/// keep the two apart and may pair two releases.
std::optional<ProvisionedAgent> provision_agent(
    const std::string& work_directory, const WritePlace& work_place,
    const std::string& carried_archive, const std::string& agent_url,
    const std::optional<PublicKey>& key, ReportFn report, std::optional<std::uint64_t> oldest);
