// Minisign signatures: the vendor signs every agent archive with its Ed25519
// key, the installer carries the public key, and an archive is only used once
// its signature checks out. Parsing is strict and bounded, since the signature
// file arrives from the same server as the archive it vouches for.
//
// Text rules, for public key and signature files alike: lines end in LF or
// CRLF (one carriage return before the line feed is dropped), the last line
// may lack its line feed, and empty lines may follow the last line that
// counts; any other following text, a zero byte, or a file larger than the
// bound is refused. Base64 is the standard alphabet with padding, exactly the
// encoding of the expected number of bytes and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "download/blake2b.h"

/// Largest signature file accepted, in bytes. minisign's own files stay far
/// below it unless their trusted comment runs to several KiB.
constexpr std::size_t max_signature_file_size = 4096;
/// Largest public key file accepted, in bytes (minisign writes about 110).
constexpr std::size_t max_public_key_file_size = 1024;
/// What minisign appends to a file's name for its signature file.
constexpr const char signature_file_suffix[] = ".minisig";

/// The 8 bytes that name a key, as they appear in key and signature files.
using KeyId = std::array<std::uint8_t, 8>;

/// A minisign Ed25519 public key.
struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

/// How the signature covers the file.
enum class SignatureAlgorithm {
    prehashed,  ///< "ED": over the file's BLAKE2b-512 digest (minisign's default)
    legacy,     ///< "Ed": over the file's bytes (minisign -l)
};

/// A parsed minisign signature file. Nothing in it, the trusted comment
/// included, may be believed before verify_file() returned Verification::ok.
struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    /// The text after "trusted comment: ", without its line ending.
    std::string trusted_comment;
    /// Signature over `signature` followed by `trusted_comment`.
    std::array<std::uint8_t, 64> global_signature{};
};

/// Parses the text of a minisign public key file: a line starting with
/// "untrusted comment: ", then the base64 of "Ed" || key id || public key.
/// nullopt for anything else, including text over max_public_key_file_size.
std::optional<PublicKey> parse_public_key(const std::string& text);

/// Parses the text of a minisign signature file: a line starting with
/// "untrusted comment: ", the base64 of algorithm ("ED" or "Ed") || key id ||
/// signature, "trusted comment: " and its text, the base64 of the global
/// signature. nullopt for anything else, including text over
/// max_signature_file_size.
std::optional<Signature> parse_signature(const std::string& text);

/// The number that `digits` writes in decimal: nothing unless it is one or
/// more ASCII digits and nothing else, and the number fits in 64 bits.
std::optional<std::uint64_t> parse_decimal_time(const std::string& digits);

/// The fields that minisign writes into a trusted comment by default
/// ("timestamp:<unix time>\tfile:<name>\thashed"): tab-separated, each
/// "<name>:<value>". Only meaningful once the signature verified.
struct TrustedCommentFields {
    /// "timestamp:": when the file was signed, in seconds since the epoch;
    /// nothing when absent, or not a decimal number that fits in 64 bits (see
    /// parse_decimal_time()).
    std::optional<std::uint64_t> timestamp;
    /// "file:": the name of the file that was signed; nothing when absent.
    std::optional<std::string> file;
};

/// The fields of `trusted_comment`; a comment in any other form (such as one
/// set with `minisign -t`) has neither.
TrustedCommentFields parse_trusted_comment(const std::string& trusted_comment);

/// SHA-256 of the whole public key (key id and key bytes), in lower-case hex:
/// what binds a cached agent to the key that verified it. A key id alone is
/// chosen freely by whoever makes a key.
std::string key_fingerprint(const PublicKey& key);

/// The key id as minisign prints it (in the comment of a public key file, and
/// in its messages): the 8 bytes read as a little-endian 64-bit number, in
/// upper-case hex without leading zeros ("0" for an id of zeros).
std::string key_id_hex(const KeyId& key_id);

/// The BLAKE2b-512 digest of a file, which a pre-hashed signature covers.
using FileDigest = Blake2bDigest;

/// The outcome of verify_file() and verify_digest(), in the order the checks
/// are made.
enum class Verification {
    ok,                    ///< signed by `key`, trusted comment included
    wrong_key,             ///< the signature names another key; nothing else was checked
    not_prehashed,         ///< verify_digest() only: a legacy signature, which covers no digest
    unreadable,            ///< the file could not be opened or read, or is not a regular file
    bad_signature,         ///< the signature does not cover this file's content
    bad_global_signature,  ///< the trusted comment is not the one that was signed
};

/// Checks the regular file at `path` against `signature` and `key`, as
/// `minisign -V` does: the key ids match, the signature holds over the file
/// (streamed through BLAKE2b-512 for a pre-hashed signature, so memory stays
/// flat; mapped whole for a legacy one), and the global signature holds over
/// the signature and trusted comment. The file must not change meanwhile.
Verification verify_file(const std::string& path, const Signature& signature, const PublicKey& key);

/// True when the global signature of `signature` holds under `key`: its
/// trusted comment is the one that was signed, together with its signature.
/// Says nothing about the file; the key ids are not compared.
bool trusted_comment_verifies(const Signature& signature, const PublicKey& key);

/// Checks a pre-hashed `signature` against the BLAKE2b-512 `digest` of a
/// file, as verify_file() does for the file itself. A legacy signature is
/// Verification::not_prehashed: it covers the file's bytes, not a digest,
/// and taking the digest for the file would let a legacy signature over any
/// 64 bytes (such as the digest of a file the key signed pre-hashed) pass.
Verification verify_digest(const FileDigest& digest, const Signature& signature,
                           const PublicKey& key);
