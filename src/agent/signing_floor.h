// The signing floor: the newest signing time that runs of this release have
// accepted, per vendor key and signed file name, kept in a file of its own in
// the cache root. An agent signed earlier than the floor is a rollback, and
// the floor never goes down: not when the record goes, an unpack fails, a
// run is interrupted, or another installer, URL or keyless run uses the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host/trusted_directory.h"
#include "report.h"

/// The largest floor file read; a longer one is not read (and is replaced
/// by the next raise).
constexpr std::size_t max_signing_floor_size = 1024 * 1024;

/// The floor file's line for `key` (a fingerprint, see key_fingerprint()),
/// `file` (the signed file name) and `signed_at`: the key, a space, the time
/// in decimal, a space, and the file name with every byte outside "!" to "~",
/// and "%" itself, written as "%" and two upper-case hex digits, then a line
/// feed.
std::string signing_floor_line(const std::string& key, const std::string& file,
                               std::uint64_t signed_at);

/// The floor for `key` and `file` in `cache_root`: the latest time of the
/// floor file's lines for them. Nothing when the file is missing, is no
/// regular file (a link is not followed), is longer than
/// max_signing_floor_size, or holds no such line; lines in any other form are
/// skipped.
std::optional<std::uint64_t> stored_signing_floor(const TrustedDirectory& cache_root,
                                                  const std::string& key, const std::string& file);

/// How raise_signing_floor() ended.
enum class FloorRaise {
    done,         ///< the floor is `signed_at` or later
    interrupted,  ///< Ctrl-C (or TERM, HUP) while waiting for the floor's lock
    failed,       ///< the lock or the file could not be had or written
};

/// Makes the floor for `key` and `file` at least `signed_at`. Under a lock of
/// its own (signing_floor_lock_file_name, waited for as CacheLock waits), so
/// that runs that raise it together, with or without the cache's lock, each
/// re-read it and keep the later time: it is never lowered. Only a later time
/// writes the file, whole (see replace_directory_file()), with every other
/// line that was read kept.
FloorRaise raise_signing_floor(const TrustedDirectory& cache_root, const std::string& key,
                               const std::string& file, std::uint64_t signed_at, ReportFn report);
