// The record beside a cached agent: what it was fetched as, so that a run
// reuses it only when it would fetch exactly the same thing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/trusted_directory.h"

/// Where a cached agent came from. The record holds every field; a run reuses
/// the agent only when all of them equal its own (but see record_matches()
/// for a run that carries no key).
struct CacheRecord {
    /// The "ETag: " header line of the server's answer, without its line feed.
    std::string entity_tag;
    /// The URL the run asked, byte for byte: the same file over another
    /// scheme, or another URL whose server sends the same tag, is not reused.
    std::string request_url;
    /// The key that the archive's signature was verified with, as
    /// key_fingerprint() writes it; "" when the installer carries no key and
    /// nothing was verified. Records of older releases hold the key id here
    /// (key_id_hex()), which no fingerprint equals.
    std::string key = std::string();
    /// When the vendor signed the cached agent (its signature's timestamp),
    /// for a verified agent whose signature said so.
    std::optional<std::uint64_t> signed_at = std::nullopt;
};

/// The record's text: the entity tag, a line feed, the request URL, a line
/// feed, and, for a verified agent, the key and a line feed, then, when
/// known, "timestamp:" and the signing time in decimal and a line feed. The
/// tag comes first and unchanged, as records always began, and an unverified
/// agent's record is exactly the two lines that records held before keys
/// existed.
std::string record_text(const CacheRecord& record);

/// The record in `cache_root` when it is a regular file (not a link) laid
/// out as record_text() writes it, with a key line that is a fingerprint or
/// a key id of an older release (one to sixteen upper-case hex digits), and a
/// timestamp line only after a fingerprint; nothing otherwise.
std::optional<CacheRecord> read_record(const TrustedDirectory& cache_root);

/// True when `record` has an entity tag (without one, nothing says that the
/// cached agent is current) and read_record() finds the same entity tag,
/// request URL and key; the signing time is not compared. A `record` without
/// key also takes a record with one: a run that verifies nothing may use an
/// agent that another run verified, while a run that carries a key takes only
/// an agent verified with that very key.
bool record_matches(const TrustedDirectory& cache_root, const CacheRecord& record);

/// Removes the record file from `cache_root`; true when none is left.
bool remove_record(const TrustedDirectory& cache_root);

/// Writes record_text(record) into a new file in `cache_root` and renames it
/// over the record, so that a reader sees the old record, none, or the whole
/// new one. Stores nothing and returns false for a record without entity tag
/// or when writing fails.
bool store_record(const TrustedDirectory& cache_root, const CacheRecord& record);
