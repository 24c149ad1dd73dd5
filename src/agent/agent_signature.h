// The vendor's signature on a downloaded install agent: an installer that
// carries the vendor's minisign public key runs only an agent archive that
// this key signed. TLS says which server sent the archive; the signature says
// that the vendor made it, whoever serves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/download.h"
#include "download/signature.h"
#include "report.h"

/// Reads the public key file at `key_path`, which the installer's payload
/// unpacked. True and `*key` empty when there is no such file (the installer
/// carries no key); true and `*key` set when it holds a minisign public key.
/// A file that is there but cannot be read, or is anything else, means a
/// damaged installer: false after reporting so.
bool read_agent_key(const std::string& key_path, std::optional<PublicKey>* key, ReportFn report);

/// What a verified signature vouches for beyond the archive's bytes.
struct VerifiedAgent {
    /// When the vendor signed it (the trusted comment's "timestamp:").
    std::optional<std::uint64_t> signed_at;
};

/// Reads the signature that an installer carries beside its key at
/// `signature_path` (the payload unpacked it): the signature of the agent
/// that was current when the installer was built, whose timestamp is the
/// oldest that the installer accepts. True and `*oldest` empty when there is
/// no such file, or it has no timestamp; true and `*oldest` set when it is a
/// pre-hashed signature by `key` whose trusted comment verifies. Anything
/// else means a damaged installer: false after reporting so.
bool read_carried_signing_time(const std::string& signature_path, const PublicKey& key,
                               std::optional<std::uint64_t>* oldest, ReportFn report);

/// After `download` fetched the agent archive with hashing on: fetches the
/// archive's signature file (see AgentDownload::fetch_signature()) and checks
/// it against the archive's digest and `key`. Only a pre-hashed signature is
/// accepted, and only when it holds, trusted comment included, and its
/// trusted comment's fields (see parse_trusted_comment()) agree: a "file:"
/// must name the last path segment of the URL the installer asked, before
/// any redirect (see served_file_name()), and, when there is an `oldest`, a
/// "timestamp:" must be there, readable and not older than it. Otherwise
/// nothing after one report: the download failure message when the
/// signature's transfer failed, else that the agent's signature could not be
/// verified and why.
std::optional<VerifiedAgent> verify_agent_archive(AgentDownload& download, const PublicKey& key,
                                                  std::optional<std::uint64_t> oldest,
                                                  ReportFn report);

/// The name a file served at `url` is known by: the last "/"-separated
/// segment of its path, without query or fragment, percent-decoded; "" for a
/// URL without a path. A trusted comment's "file:" must equal it.
std::string served_file_name(const std::string& url);

/// served_file_name() as the URL writes it, not decoded: what a message
/// shows (through shown_text()), so that it shows what the server sent.
std::string served_name_as_written(const std::string& url);

/// The reason given when a signature is older than `oldest`.
constexpr char older_agent_reason[] = "older than the install agent already in use";
/// The reason given when there is an `oldest` and the signature's trusted
/// comment has no readable time.
constexpr char no_signing_time_reason[] =
    "it has no readable signing time (timestamp:) to compare with the install agent already in "
    "use";
