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

/// Reads the signature that an installer carries beside its key at
/// `signature_path` (the payload unpacked it): the signature of the agent
/// that was current when the installer was built, whose timestamp is the
/// oldest that the installer accepts. True and `*oldest` empty when there is
/// no such file, or it has no timestamp; true and `*oldest` set when it is a
/// pre-hashed signature by `key` whose trusted comment verifies. Anything
/// else means a damaged installer: false after reporting so.
bool read_carried_signing_time(const std::string& signature_path, const PublicKey& key,
                               std::optional<std::uint64_t>* oldest, ReportFn report);

/// How check_agent_archive() judged a downloaded agent.
struct AgentCheck {
    enum class Outcome {
        /// `signed_at` holds what the signature vouches for beyond the archive's
        /// bytes: when the vendor signed it (the trusted comment's "timestamp:").
        verified,
        /// A well-formed pre-hashed signature by the key that does not hold over
        /// the archive's digest: the archive and the signature may come from two
        /// releases (caches keep them apart), so fetching again may help.
        mismatch,
        refused,  ///< `reason` says why; fetching again would change nothing
        failed,   ///< the signature's transfer failed, and that was reported
    };
    Outcome outcome = Outcome::failed;
    std::optional<std::uint64_t> signed_at;
    /// For a mismatch or a refusal: the reason that report_refused_agent() shows.
    std::string reason;
};

/// After `download` fetched the agent archive with hashing on: fetches the
/// archive's signature file (see AgentDownload::fetch_signature()) and checks
/// it against the archive's digest and `key`. Only a pre-hashed signature is
/// accepted, and only when it holds, trusted comment included, and its
/// trusted comment's fields (see parse_trusted_comment()) agree: a "file:"
/// must name the last path segment of the URL the installer asked, before
/// any redirect (see served_file_name()), and, when there is an `oldest`, a
/// "timestamp:" must be there, readable and not older than it. Reports only a
/// failed transfer of the signature (the download failure message); every
/// other outcome is returned, so that the caller decides whether to fetch
/// again before it reports (see report_refused_agent()).
AgentCheck check_agent_archive(AgentDownload& download, const PublicKey& key,
                               std::optional<std::uint64_t> oldest, ReportFn report);

/// Reports that the agent's signature could not be verified, and why
/// (`check` is a mismatch or a refusal). A mismatch adds that a release just
/// published can cause it, after the safety wording: report one only once
/// the archive and its signature were fetched again and still disagree.
void report_refused_agent(ReportFn report, const AgentCheck& check);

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
