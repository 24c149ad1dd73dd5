/*
 * Reads public keys and signatures in minisign's format and checks a file, or a digest made
 * earlier, against them. Text passes through split_lines() and decode_base64() into fixed-size
 * fields; parsing checks the layout and proves nothing about who signed. verify_file() either
 * hashes the file and hands the digest to verify_digest(), or maps it whole for a legacy
 * signature. Both ways end in trusted_comment_verifies(), so the result is ok when the signature
 * over the content and the global signature both match. Until then the trusted comment is mere
 * input.
 */
#include "download/signature.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "host/file.h"

namespace {

const std::string untrusted_comment_prefix = "untrusted comment: ";
const std::string trusted_comment_prefix = "trusted comment: ";
const char key_algorithm[] = "Ed";
// Differs from the legacy mark in the case of one letter, so the marks must be compared byte for
// byte. The legacy mark has the same letters as the key's mark.
const char prehashed_algorithm[] = "ED";
const char legacy_algorithm[] = "Ed";
constexpr std::size_t algorithm_size = 2;

constexpr std::size_t public_key_size = 32;
constexpr std::size_t signature_size = 64;
// Counts decoded bytes, in the order they lie in the line: algorithm, key id, then the key or
// signature. The parsers' copy offsets depend on this order.
constexpr std::size_t key_line_bytes = algorithm_size + sizeof(KeyId) + public_key_size;
constexpr std::size_t signature_line_bytes = algorithm_size + sizeof(KeyId) + signature_size;

/// Reading in pieces of this size keeps the memory of a pre-hashed
/// verification the same for any file size.
constexpr std::size_t hash_chunk_size = 64 * 1024;

// Lets the early returns of ed25519_verify() release the libcrypto objects without cleanup code of
// their own.
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

/// A read-only mapping of a whole file, unmapped when the owner goes away.
/// An empty file maps to nothing (mmap refuses a length of 0) yet is valid.
class Mapping {
  public:
    Mapping(int fd, std::size_t size) : size_(size) {
        if (size_ > 0) {
            void* address = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            // mmap() reports failure as MAP_FAILED, which is not null; turning it into null lets
            // valid() and the destructor test one value.
            address_ = address == MAP_FAILED ? nullptr : address;
        }
    }
    ~Mapping() {
        if (address_ != nullptr) {
            munmap(address_, size_);
        }
    }
    // A copy would unmap the same range a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool valid() const { return size_ == 0 || address_ != nullptr; }
    const unsigned char* data() const {
        // Gives an empty file a real address to pass on together with size 0, instead of a null
        // pointer.
        static const unsigned char nothing = 0;
        return address_ != nullptr ? static_cast<const unsigned char*>(address_) : &nothing;
    }
    std::size_t size() const { return size_; }

  private:
    void* address_ = nullptr;
    std::size_t size_;
};

/// The first `count` lines of `text`, or nullopt unless the text is laid out
/// as the header describes: no zero byte, LF or CRLF endings, nothing but
/// empty lines after them.
std::optional<std::vector<std::string>> split_lines(const std::string& text, std::size_t count) {
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // At the last line end is npos, which makes substr() take the rest of the text.
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Once the wanted lines are held, the loop still runs to the end of the text to make sure
        // that only empty lines follow. For a count of 2, "a\r\nb\n\n" passes and "a\nb\nc" does
        // not.
        if (lines.size() < count) {
            lines.push_back(std::move(line));
        } else if (!line.empty()) {
            return std::nullopt;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    if (lines.size() < count) {
        return std::nullopt;
    }
    return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, so callers may cut the prefix off after a
    // match without checking the length.
    return text.compare(0, prefix.size(), prefix) == 0;
}

/// Decodes `line` into exactly `out.size()` bytes. Strictness comes from the
/// round trip: the line must be the one encoding libcrypto gives those bytes,
/// so stray characters, whitespace, missing or extra padding, non-zero
/// leftover bits and trailing text are all refused.
template <std::size_t N>
bool decode_base64(const std::string& line, std::array<std::uint8_t, N>& out) {
    // Base64 turns each started group of 3 bytes into 4 characters: 64 bytes make 22 groups and 88
    // characters.
    constexpr std::size_t encoded_size = 4 * ((N + 2) / 3);
    if (line.size() != encoded_size) {
        return false;
    }
    // EVP_DecodeBlock() counts padding as zero bytes, so the buffer must hold whole groups: 66
    // bytes for a 64-byte value, of which the first 64 are kept.
    std::array<unsigned char, encoded_size / 4 * 3> decoded{};
    const int decoded_size = EVP_DecodeBlock(
        decoded.data(), reinterpret_cast<const unsigned char*>(line.data()), encoded_size);
    if (decoded_size != static_cast<int>(decoded.size())) {
        return false;
    }
    // The extra byte is for the terminating zero that EVP_EncodeBlock() writes.
    std::array<unsigned char, encoded_size + 1> encoded{};
    const int reencoded_size = EVP_EncodeBlock(encoded.data(), decoded.data(), N);
    if (reencoded_size != static_cast<int>(encoded_size) ||
        std::memcmp(encoded.data(), line.data(), encoded_size) != 0) {
        return false;
    }
    std::memcpy(out.data(), decoded.data(), N);
    return true;
}

/// Ed25519 verification of `signature` over `message` with `key`.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& signature, const unsigned char* message,
                    std::size_t message_size) {
    const EvpPkey public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const EvpMdCtx context(EVP_MD_CTX_new());
    // A failure inside libcrypto counts as not verified, so callers see it as a bad signature.
    if (!public_key || !context) {
        return false;
    }
    // Ed25519 hashes internally: no digest is given, and the message goes in
    // whole (OpenSSL has no streaming form of pure Ed25519).
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
        return false;
    }
    // Compared with 1 because OpenSSL returns 0 for a mismatch and may return a negative value for
    // other errors, which a plain truth test would accept.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message,
                            message_size) == 1;
}

/// BLAKE2b-512 of everything `fd` reads from its position to the end, or
/// nullopt on a read error.
std::optional<FileDigest> blake2b512_of(int fd) {
    Blake2b hash;
    std::vector<unsigned char> chunk(hash_chunk_size);
    while (true) {
        const ssize_t n = read_some(fd, chunk.data(), chunk.size());
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        // Only the n bytes just read are hashed; the rest of the buffer may hold data from an
        // earlier round.
        hash.update(chunk.data(), static_cast<std::size_t>(n));
    }
    return hash.finish();
}

}  // namespace

// Expects two lines, an untrusted comment and the base64 key. The comment must be there but is not
// kept, as nothing signs it. The size is tested before any other work on the text.
std::optional<PublicKey> parse_public_key(const std::string& text) {
    if (text.size() > max_public_key_file_size) {
        return std::nullopt;
    }
    const auto lines = split_lines(text, 2);
    if (!lines || !starts_with((*lines)[0], untrusted_comment_prefix)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, key_line_bytes> bytes{};
    if (!decode_base64((*lines)[1], bytes) ||
        std::memcmp(bytes.data(), key_algorithm, algorithm_size) != 0) {
        return std::nullopt;
    }
    PublicKey key;
    // The id and the key follow the algorithm mark directly; decode_base64() has already made sure
    // that the array was filled completely.
    std::memcpy(key.key_id.data(), bytes.data() + algorithm_size, key.key_id.size());
    std::memcpy(key.key.data(), bytes.data() + algorithm_size + key.key_id.size(), key.key.size());
    return key;
}

// Expects four lines: untrusted comment, signature, trusted comment and global signature. A result
// means that the text is well formed; no cryptographic check has run yet.
std::optional<Signature> parse_signature(const std::string& text) {
    if (text.size() > max_signature_file_size) {
        return std::nullopt;
    }
    const auto lines = split_lines(text, 4);
    if (!lines || !starts_with((*lines)[0], untrusted_comment_prefix) ||
        !starts_with((*lines)[2], trusted_comment_prefix)) {
        return std::nullopt;
    }
    Signature signature;
    std::array<std::uint8_t, signature_line_bytes> bytes{};
    if (!decode_base64((*lines)[1], bytes) ||
        !decode_base64((*lines)[3], signature.global_signature)) {
        return std::nullopt;
    }
    // The mark decides what the signature covers: the file's BLAKE2b-512 digest when prehashed,
    // the file's own bytes when legacy. Any other mark is refused.
    if (std::memcmp(bytes.data(), prehashed_algorithm, algorithm_size) == 0) {
        signature.algorithm = SignatureAlgorithm::prehashed;
    } else if (std::memcmp(bytes.data(), legacy_algorithm, algorithm_size) == 0) {
        signature.algorithm = SignatureAlgorithm::legacy;
    } else {
        return std::nullopt;
    }
    std::memcpy(signature.key_id.data(), bytes.data() + algorithm_size, signature.key_id.size());
    std::memcpy(signature.signature.data(), bytes.data() + algorithm_size + sizeof(KeyId),
                signature.signature.size());
    // The prefix is cut off because the global signature covers the comment's text without it.
    signature.trusted_comment = (*lines)[2].substr(trusted_comment_prefix.size());
    return signature;
}

std::optional<std::uint64_t> parse_decimal_time(const std::string& digits) {
    // Signs, blanks and an empty string are refused here, so the loop below meets digits alone.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char digit : digits) {
        const auto next = static_cast<std::uint64_t>(digit - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. At
        // 1844674407370955161 a next digit of 5 still fits, giving UINT64_MAX, while 6 is refused.
        if (value > (UINT64_MAX - next) / 10) {
            return std::nullopt;
        }
        value = value * 10 + next;
    }
    return value;
}

TrustedCommentFields parse_trusted_comment(const std::string& trusted_comment) {
    static const std::string timestamp_prefix = "timestamp:";
    static const std::string file_prefix = "file:";
    TrustedCommentFields fields;
    // The first field of each name counts, as minisign writes each once.
    bool timestamp_seen = false;
    std::size_t start = 0;
    // Ends because the last field sets end to the size, which moves start one past it. An empty
    // comment passes through once and sets no field.
    while (start <= trusted_comment.size()) {
        std::size_t end = trusted_comment.find('\t', start);
        if (end == std::string::npos) {
            end = trusted_comment.size();
        }
        const std::string field = trusted_comment.substr(start, end - start);
        if (starts_with(field, timestamp_prefix) && !timestamp_seen) {
            // Set even when the number turns out malformed, so that a later timestamp cannot take
            // the place of a bad first one.
            timestamp_seen = true;
            fields.timestamp = parse_decimal_time(field.substr(timestamp_prefix.size()));
        } else if (starts_with(field, file_prefix) && !fields.file) {
            fields.file = field.substr(file_prefix.size());
        }
        start = end + 1;
    }
    return fields;
}

// SHA-256 over the key id followed by the key, as 64 lowercase hex digits. The id is part of the
// input, so the same key under another id has another fingerprint. An empty string means that
// hashing failed, and callers must not take it for a fingerprint.
std::string key_fingerprint(const PublicKey& key) {
    std::array<unsigned char, sizeof(KeyId) + public_key_size> whole{};
    std::memcpy(whole.data(), key.key_id.data(), key.key_id.size());
    std::memcpy(whole.data() + key.key_id.size(), key.key.data(), key.key.size());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(whole.data(), whole.size(), digest.data(), &digest_size, EVP_sha256(),
                   nullptr) != 1) {
        return std::string();
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < digest_size; ++i) {
        // The high half of the byte comes first, so 0x3f is written "3f".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

std::string key_id_hex(const KeyId& key_id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Little-endian: the most significant byte is the last one.
    for (std::size_t i = key_id.size(); i-- > 0;) {
        // Each byte keeps its own digit order; only the order of the bytes is reversed. An id that
        // starts 0x34, 0x12 and is zero after that ends in "1234" and is returned as just that.
        hex += digits[key_id[i] >> 4];
        hex += digits[key_id[i] & 0x0f];
    }
    // minisign prints the number with "%" PRIX64, so an id whose top digits
    // are zero reads shorter; a record must match what the vendor sees.
    const std::size_t first = hex.find_first_not_of('0');
    // An id of zeros alone still needs one digit.
    return first == std::string::npos ? "0" : hex.substr(first);
}

// The global signature covers the 64 signature bytes followed by the trusted comment. This ties
// the comment to that one signature: a comment moved over from another signature file does not
// verify.
bool trusted_comment_verifies(const Signature& signature, const PublicKey& key) {
    std::vector<unsigned char> signed_comment(signature.signature.begin(),
                                              signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    return ed25519_verify(key.key, signature.global_signature, signed_comment.data(),
                          signed_comment.size());
}

Verification verify_file(const std::string& path, const Signature& signature,
                         const PublicKey& key) {
    // Compared before the file is opened, so a signature by another key is reported as wrong_key
    // even when the file cannot be read.
    if (signature.key_id != key.key_id) {
        return Verification::wrong_key;
    }
    // Non-blocking, so that a FIFO planted at the path cannot stall the open;
    // it is refused just after, with everything else that is not a file.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info;
    // Asks the open descriptor rather than the path, so the type and size belong to the very file
    // that is read below.
    if (file.get() < 0 || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Verification::unreadable;
    }

    if (signature.algorithm == SignatureAlgorithm::prehashed) {
        // Hashing starts at the file's first byte, as the descriptor was just opened and nothing
        // has read from it.
        const auto digest = blake2b512_of(file.get());
        if (!digest) {
            return Verification::unreadable;
        }
        return verify_digest(*digest, signature, key);
    }
    // Pure Ed25519 needs the message in one piece; mapping it avoids copying the whole file into a
    // buffer.
    const Mapping mapping(file.get(), static_cast<std::size_t>(info.st_size));
    if (!mapping.valid()) {
        return Verification::unreadable;
    }
    if (!ed25519_verify(key.key, signature.signature, mapping.data(), mapping.size())) {
        return Verification::bad_signature;
    }
    // Reached when the content already matches, so bad_global_signature tells that the comment or
    // its signature is at fault, not the file.
    return trusted_comment_verifies(signature, key) ? Verification::ok
                                                    : Verification::bad_global_signature;
}

// For callers that computed the BLAKE2b-512 digest themselves, for instance while the data came
// in. It repeats the key id test because it can be called without verify_file().
Verification verify_digest(const FileDigest& digest, const Signature& signature,
                           const PublicKey& key) {
    if (signature.key_id != key.key_id) {
        return Verification::wrong_key;
    }
    // A legacy signature covers the file's bytes, which a digest cannot stand in for; the separate
    // result lets the caller turn to verify_file() instead.
    if (signature.algorithm != SignatureAlgorithm::prehashed) {
        return Verification::not_prehashed;
    }
    // The digest itself is the signed message here, so its raw bytes go in, not a hex text.
    if (!ed25519_verify(key.key, signature.signature, digest.data(), digest.size())) {
        return Verification::bad_signature;
    }
    return trusted_comment_verifies(signature, key) ? Verification::ok
                                                    : Verification::bad_global_signature;
}
