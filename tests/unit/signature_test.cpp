// The minisign verifier against keys and signatures that the real minisign
// makes for this run (no signing key is kept anywhere), and against
// `minisign -V` itself: for every case of the table, minisign accepts exactly
// what the verifier accepts, except where a case is marked as refused on
// purpose by the stricter parser.
#include "download/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

/// What happens to a (key file, signature file, signed file) triple.
enum class Outcome {
    // The values index the `names` table of the operator below, so a value added or moved here
    // needs its string at the same position there.
    key_refused,
    signature_refused,
    ok,
    wrong_key,
    unreadable,
    bad_signature,
    bad_global_signature,
};

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    static const char* const names[] = {
        "key_refused",   "signature_refused",    "ok", "wrong_key", "unreadable",
        "bad_signature", "bad_global_signature",
    };
    return out << names[static_cast<int>(outcome)];
}

// Stops at the first step that fails, so a refused key hides whatever is wrong with the signature
// or the file. Key and signature come as text so that a case can edit them in memory.
Outcome outcome_of(const std::string& key_text, const std::string& signature_text,
                   const std::string& path) {
    const auto key = parse_public_key(key_text);
    if (!key) {
        return Outcome::key_refused;
    }
    const auto signature = parse_signature(signature_text);
    if (!signature) {
        return Outcome::signature_refused;
    }
    switch (verify_file(path, *signature, *key)) {
        case Verification::ok:
            return Outcome::ok;
        case Verification::wrong_key:
            return Outcome::wrong_key;
        case Verification::unreadable:
            return Outcome::unreadable;
        case Verification::bad_signature:
            return Outcome::bad_signature;
        case Verification::bad_global_signature:
            return Outcome::bad_global_signature;
        // The table has legacy signatures that verify_file accepts, so this value is expected from
        // verify_digest instead. Here it leaves the switch and is reported as unreadable.
        case Verification::not_prehashed:
            break;
    }
    return Outcome::unreadable;
}

/// Line `index` (from 0) of `text`, without its line feed.
std::string line_of(const std::string& text, std::size_t index) {
    // Moves `start` just past one line feed per step. The text must hold at least `index` of them:
    // when find fails, npos + 1 wraps to 0 and the search starts over.
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        start = text.find('\n', start) + 1;
    }
    // With "ab\ncd\n" and index 1, start is 3 and the next line feed is at 5, so two characters
    // are taken. Without a final line feed the count is huge and substr stops at the end.
    return text.substr(start, text.find('\n', start) - start);
}

/// `text` with line `index` replaced by `line`.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        start = text.find('\n', start) + 1;
    }
    // The tail begins at the old line's own line feed, so `line` must come without one. The
    // replaced line has to end in a line feed: otherwise find gives npos and substr throws.
    return text.substr(0, start) + line + text.substr(text.find('\n', start));
}

/// `text` with every line feed turned into CR LF.
std::string with_crlf(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

std::string base64_decode(const std::string& line) {
    std::string bytes(line.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                     reinterpret_cast<const unsigned char*>(line.data()),
                                     static_cast<int>(line.size()));
    // A 74-byte signature record takes 100 characters with one "=": 75 bytes come back and one is
    // dropped. A 64-byte signature takes 88 with two: 66 come back and two are dropped. Encoding
    // them again would otherwise give a longer record.
    const std::size_t padding =
        line.size() - line.find_last_not_of('=') - 1;  // EVP_DecodeBlock keeps them as zeros
    bytes.resize(static_cast<std::size_t>(size) - padding);
    return bytes;
}

std::string base64_encode(const std::string& bytes) {
    // Four characters for each group of three bytes begun, plus the zero byte that EVP_EncodeBlock
    // writes after them: 74 bytes need 25 * 4 + 1 = 101. The returned size leaves that zero out,
    // so the resize cuts it off.
    std::string line((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&line[0]),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
    line.resize(static_cast<std::size_t>(size));
    return line;
}

/// `text` with `replacement` written over the bytes encoded on line `index`,
/// starting at byte `offset`, encoded again.
std::string with_bytes(const std::string& text, std::size_t index, std::size_t offset,
                       const std::string& replacement) {
    std::string bytes = base64_decode(line_of(text, index));
    // Covers as many bytes as it brings, so the record keeps its size and stays well-formed
    // base64. "Ed" at offset 0 changes the two algorithm bytes and leaves the key id, bytes 2 to
    // 9, and the rest alone.
    bytes.replace(offset, replacement.size(), replacement);
    return with_line(text, index, base64_encode(bytes));
}

/// Runs minisign with `arguments` (shell text), its output discarded; true
/// when it exits 0.
bool minisign(const std::string& arguments) {
    // The shell splits `arguments`, so paths and comments must go through shell_quote first. A
    // missing minisign also gives false; in the fixture, `ready` keeps that from passing as an
    // expected refusal.
    return run_shell("minisign " + arguments + " >/dev/null 2>&1") == 0;
}

/// Key pairs, files and their signatures, made once for all the tests.
class SignatureFiles : public testing::Test {
  protected:
    // GoogleTest calls this once, before the first test of the suite. Failures are gathered in
    // `ready`, which SetUp checks before each test; the && chains skip further minisign runs after
    // a failure, so a later success cannot hide it.
    static void SetUpTestSuite() {
        dir.reset(new TempDir);
        ready = make_key_pair("main") && make_key_pair("other");
        write_file(*dir / "small", "the agent archive would be here\n");
        write_file(*dir / "empty", "");
        // Several MiB, so that hashing crosses many read chunks.
        std::string large;
        // The numbers grow by 7919 and none occurs twice, so a chunk skipped, repeated or swapped
        // changes what is hashed. The loop ends at the first size of at least 6 * 1048576 + 77 =
        // 6291533 bytes.
        for (unsigned long i = 0; large.size() < 6 * 1024 * 1024 + 77; ++i) {
            large += std::to_string(i * 7919) + (i % 13 == 0 ? "\n" : ",");
        }
        write_file(*dir / "large", large);
        for (const char* name : {"small", "empty", "large"}) {
            // Without an option minisign signs the file's BLAKE2b hash; -l makes a legacy
            // signature over the file's own bytes. The two kinds sign different messages, so both
            // are needed for each file.
            ready = ready && sign(name, "main", "", name + std::string(".minisig")) &&
                    sign(name, "main", "-l", name + std::string(".legacy.minisig"));
        }
        // The long comment takes its signature file past 4 KiB: 4000 characters, 17 for "trusted
        // comment: ", 100 and 88 of base64 and four line feeds are 4209 bytes, before the
        // untrusted comment is counted.
        ready = ready && sign("small", "other", "", "small.other.minisig") &&
                sign("small", "main", "-t " + shell_quote(annotated_comment),
                     "small.annotated.minisig") &&
                sign("small", "main", "-t " + shell_quote(std::string(4000, 'c')),
                     "small.long-comment.minisig");
    }
    static void TearDownTestSuite() { dir.reset(); }

    static bool make_key_pair(const std::string& name) {
        // -W makes a key without a password. Otherwise minisign would ask for one here and at each
        // signing, which an unattended run cannot answer.
        return minisign("-G -W -p " + shell_quote(*dir / (name + ".pub")) + " -s " +
                        shell_quote(*dir / (name + ".key")));
    }
    static bool sign(const std::string& file, const std::string& key, const std::string& options,
                     const std::string& output) {
        return minisign("-S " + options + " -s " + shell_quote(*dir / (key + ".key")) + " -m " +
                        shell_quote(*dir / file) + " -x " + shell_quote(*dir / output));
    }
    static std::string text(const std::string& name) { return read_file(*dir / name); }
    static std::string path(const std::string& name) { return *dir / name; }

    void SetUp() override {
        ASSERT_TRUE(ready) << "could not make keys and signatures with minisign "
                              "(scripts/setup installs it)";
    }

    // Static because GoogleTest builds a new fixture object for each test, while keys and
    // signatures are shared. Tests may add files here but must not overwrite the shared ones.
    static std::unique_ptr<TempDir> dir;
    static bool ready;
    static const std::string annotated_comment;
};

std::unique_ptr<TempDir> SignatureFiles::dir;
bool SignatureFiles::ready = false;
// Tabs and trailing spaces are part of the signed text.
const std::string SignatureFiles::annotated_comment = "release 2031c\tbuild 7  ";

struct Case {
    const char* label;
    std::string key;        // key file text
    std::string signature;  // signature file text
    std::string file;       // path of the file to check
    Outcome expected;
    /// Refused here although `minisign -V` accepts it.
    bool stricter_than_minisign = false;
};

TEST_F(SignatureFiles, VerifiesExactlyWhatMinisignVerifies) {
    const std::string key = text("main.pub");
    const std::string other_key = text("other.pub");
    const std::string secret_key = text("main.key");
    const std::string signature = text("small.minisig");
    const std::string legacy = text("small.legacy.minisig");
    const std::string small = path("small");

    // Flips the lowest bit of byte 5, turning "agent" into "afent": the length stays the same, so
    // the content alone gives the change away.
    write_file(path("small.flipped"), [] {
        std::string content = read_file(path("small"));
        content[5] ^= 0x01;
        return content;
    }());
    // Another key pair's public key under this key's id.
    const std::string forged_key =
        with_bytes(other_key, 1, 2, base64_decode(line_of(key, 1)).substr(2, 8));
    // A signature file has four lines: untrusted comment, signature, trusted comment and global
    // signature. The cases below edit them by index, from 0.
    const std::string comment_line = line_of(signature, 2);
    // 100 characters for 74 bytes: 2 of algorithm, 8 of key id and 64 of signature. The "truncated
    // base64" case keeps 96, which is valid base64 for 72 bytes, so a check of the length has to
    // refuse it.
    const std::string signature_line = line_of(signature, 1);
    const std::string global_line = line_of(signature, 3);
    // The last character before "==" carries four unused bits, zero in
    // every canonical encoding (A, Q, g or w); the next letter sets one.
    std::string loose_bits = global_line;
    // The 64 decoded bytes stay the same, so the signature still holds for minisign; the
    // difference shows in the text alone.
    loose_bits[loose_bits.size() - 3] += 1;  // A->B, Q->R, g->h or w->x

    // The rows run from accepted input through failed verification to refused signatures and
    // refused keys. An edited trusted comment leaves the file's signature valid and breaks the
    // global one, which covers that signature and the comment. Swapped algorithm bytes fail
    // because the signature is then checked against the wrong message, file or hash. For
    // "truncated to three lines", rfind starts before the final line feed and finds the one ending
    // the third line, so the cut falls on a line boundary.
    const std::vector<Case> cases = {
        {"pre-hashed", key, signature, small, Outcome::ok},
        {"legacy", key, legacy, small, Outcome::ok},
        {"empty file, pre-hashed", key, text("empty.minisig"), path("empty"), Outcome::ok},
        {"empty file, legacy", key, text("empty.legacy.minisig"), path("empty"), Outcome::ok},
        {"large file, pre-hashed", key, text("large.minisig"), path("large"), Outcome::ok},
        {"large file, legacy", key, text("large.legacy.minisig"), path("large"), Outcome::ok},
        {"CRLF line endings", with_crlf(key), with_crlf(signature), small, Outcome::ok},
        {"no final line feed", key.substr(0, key.size() - 1),
         signature.substr(0, signature.size() - 1), small, Outcome::ok},
        {"empty lines after the last", key + "\n\r\n", signature + "\n\n", small, Outcome::ok},
        {"chosen trusted comment", key, text("small.annotated.minisig"), small, Outcome::ok},

        {"another key", other_key, signature, small, Outcome::wrong_key},
        {"another key forged to this key id", forged_key, signature, small, Outcome::bad_signature},
        {"another key's signature", key, text("small.other.minisig"), small, Outcome::wrong_key},
        {"flipped byte in the file, pre-hashed", key, signature, path("small.flipped"),
         Outcome::bad_signature},
        {"flipped byte in the file, legacy", key, legacy, path("small.flipped"),
         Outcome::bad_signature},
        {"another file's signature", key, text("large.minisig"), small, Outcome::bad_signature},
        {"edited trusted comment", key, with_line(signature, 2, comment_line + "x"), small,
         Outcome::bad_global_signature},
        {"pre-hashed signature marked legacy", key, with_bytes(signature, 1, 0, "Ed"), small,
         Outcome::bad_signature},
        {"legacy signature marked pre-hashed", key, with_bytes(legacy, 1, 0, "ED"), small,
         Outcome::bad_signature},
        {"missing file", key, signature, path("absent"), Outcome::unreadable},
        {"directory", key, signature, dir->path(), Outcome::unreadable},

        {"unknown signature algorithm", key, with_bytes(signature, 1, 0, "EX"), small,
         Outcome::signature_refused},
        {"bad base64 character", key, with_line(signature, 1, "*" + signature_line.substr(1)),
         small, Outcome::signature_refused},
        {"space inside base64", key,
         with_line(signature, 1, signature_line.substr(0, 8) + " " + signature_line.substr(8)),
         small, Outcome::signature_refused},
        {"missing padding", key, with_line(signature, 3, global_line.substr(0, 86)), small,
         Outcome::signature_refused},
        {"extra padding", key, with_line(signature, 3, global_line + "="), small,
         Outcome::signature_refused},
        {"text after base64", key, with_line(signature, 1, signature_line + "AAAA"), small,
         Outcome::signature_refused},
        {"truncated base64", key, with_line(signature, 1, signature_line.substr(0, 96)), small,
         Outcome::signature_refused},
        {"non-zero unused bits", key, with_line(signature, 3, loose_bits), small,
         Outcome::signature_refused, true},
        {"truncated to three lines", key,
         signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1), small,
         Outcome::signature_refused},
        {"cut inside the signature line", key, signature.substr(0, signature.find('\n') + 40),
         small, Outcome::signature_refused},
        {"empty signature file", key, "", small, Outcome::signature_refused},
        {"untrusted comment line missing", key, signature.substr(signature.find('\n') + 1), small,
         Outcome::signature_refused},
        {"trusted comment prefix missing", key,
         with_line(signature, 2, comment_line.substr(std::string("trusted comment: ").size())),
         small, Outcome::signature_refused},
        {"zero byte in the trusted comment", key,
         with_line(signature, 2, comment_line + std::string(1, '\0') + "x"), small,
         Outcome::signature_refused},
        {"text after the last line", key, signature + "more\n", small, Outcome::signature_refused,
         true},
        {"signature file over 4 KiB", key, text("small.long-comment.minisig"), small,
         Outcome::signature_refused, true},

        {"secret key as the key", secret_key, signature, small, Outcome::key_refused},
        {"signature file as the key", signature, signature, small, Outcome::key_refused},
        {"key of another algorithm", with_bytes(key, 1, 0, "ED"), signature, small,
         Outcome::key_refused},
        {"key without its comment line", key.substr(key.find('\n') + 1), signature, small,
         Outcome::key_refused},
        {"empty key file", "", signature, small, Outcome::key_refused},
        {"key with a first line that is no comment", with_line(key, 0, "minisign public key"),
         signature, small, Outcome::key_refused, true},
        {"key file over 1 KiB", key + std::string(1024, '\n'), signature, small,
         Outcome::key_refused, true},
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome_of(c.key, c.signature, c.file), c.expected);

        const std::string key_file = path("case" + std::to_string(i) + ".pub");
        const std::string signature_file = path("case" + std::to_string(i) + ".minisig");
        write_file(key_file, c.key);
        write_file(signature_file, c.signature);
        const bool minisign_accepts =
            minisign("-V -q -p " + shell_quote(key_file) + " -m " + shell_quote(c.file) + " -x " +
                     shell_quote(signature_file));
        // A flagged row expects a refusal from the verifier and yet acceptance from minisign, so a
        // flag that does not hold fails the test too. "Non-zero unused bits" needs true here,
        // "extra padding" needs false.
        EXPECT_EQ(minisign_accepts, c.expected == Outcome::ok || c.stricter_than_minisign)
            << "minisign -V disagrees";
    }
}

TEST_F(SignatureFiles, ReadsTheFieldsMinisignWrote) {
    const auto key = parse_public_key(text("main.pub"));
    ASSERT_TRUE(key);
    // minisign names the key in the comment of its public key file.
    EXPECT_EQ(line_of(text("main.pub"), 0),
              "untrusted comment: minisign public key " + key_id_hex(key->key_id));

    const auto prehashed = parse_signature(text("small.annotated.minisig"));
    const auto legacy = parse_signature(text("small.legacy.minisig"));
    ASSERT_TRUE(prehashed);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(prehashed->algorithm, SignatureAlgorithm::prehashed);
    EXPECT_EQ(legacy->algorithm, SignatureAlgorithm::legacy);
    EXPECT_EQ(prehashed->key_id, key->key_id);
    EXPECT_EQ(prehashed->trusted_comment, annotated_comment);
    // The carriage return belongs to the line ending and must go, while the two spaces just before
    // it must stay.
    const auto from_crlf = parse_signature(with_crlf(text("small.annotated.minisig")));
    ASSERT_TRUE(from_crlf);
    EXPECT_EQ(from_crlf->trusted_comment, annotated_comment);
}

/// BLAKE2b-512 of `content`, as minisign hashes a file before signing it.
FileDigest digest_of(const std::string& content) {
    FileDigest digest{};
    unsigned int size = 0;
    // One call to OpenSSL, so that the expected digest does not depend on the verifier's own
    // hashing. BLAKE2b-512 writes 64 bytes, which FileDigest has to hold.
    EVP_Digest(content.data(), content.size(), digest.data(), &size, EVP_blake2b512(), nullptr);
    return digest;
}

TEST_F(SignatureFiles, DigestsVerifyOnlyPreHashedSignatures) {
    const auto key = parse_public_key(text("main.pub"));
    const auto signature = parse_signature(text("small.minisig"));
    const auto legacy = parse_signature(text("small.legacy.minisig"));
    ASSERT_TRUE(key && signature && legacy);
    const FileDigest digest = digest_of(read_file(path("small")));
    EXPECT_EQ(verify_digest(digest, *signature, *key), Verification::ok);
    EXPECT_EQ(verify_digest(digest_of("other"), *signature, *key), Verification::bad_signature);
    // A legacy signature signs the file's bytes, which a digest cannot replace, so the answer
    // names the kind of signature and is not bad_signature.
    EXPECT_EQ(verify_digest(digest, *legacy, *key), Verification::not_prehashed);

    // The confusion that only pre-hashed signatures avoid: relabelled legacy,
    // a pre-hashed signature is a legacy signature of the 64-byte digest.
    const std::string relabelled = with_bytes(text("small.minisig"), 1, 0, "Ed");
    // The file now holds the very 64 bytes that were signed. Marked "Ed", the signature is checked
    // against the content directly and matches; the global signature holds too, as relabelling
    // leaves the signature bytes and the comment alone.
    write_file(path("digest-as-file"), std::string(digest.begin(), digest.end()));
    EXPECT_EQ(outcome_of(text("main.pub"), relabelled, path("digest-as-file")), Outcome::ok);
    const auto relabelled_signature = parse_signature(relabelled);
    ASSERT_TRUE(relabelled_signature);
    // This is the hash of that 64-byte file. The refusal has to come from the signature's kind,
    // since the same signature has just verified against the file.
    EXPECT_EQ(verify_digest(digest_of(std::string(digest.begin(), digest.end())),
                            *relabelled_signature, *key),
              Verification::not_prehashed);
}

TEST(TrustedComment, ReadsMinisignsFields) {
    struct Case {
        const char* comment;
        std::optional<std::uint64_t> timestamp;
        std::optional<std::string> file;
    };
    // Fields are split at tabs and a name counts at the start of a field, so "a timestamp:5" has
    // none. The first timestamp field decides even when malformed: the 7 in
    // "timestamp:\ttimestamp:7" does not make up for the empty one. Overflow goes by value and not
    // by digit count, so a long run of leading zeros still reads as 1700000000. An empty "file:"
    // gives an empty string, which differs from no file field.
    const std::vector<Case> cases = {
        {"timestamp:1797439499\tfile:a.zip\thashed", 1797439499u, std::string("a.zip")},
        {"timestamp:1797439499\tfile:a.zip", 1797439499u, std::string("a.zip")},
        {"file:with space.zip", std::nullopt, std::string("with space.zip")},
        {"release 4.2 of the agent", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"timestamp:12x\tfile:", std::nullopt, std::string()},
        {"timestamp:\ttimestamp:7", std::nullopt, std::nullopt},
        {"timestamp:99999999999999999999", std::nullopt, std::nullopt},
        {"timestamp:9999999999999999999", 9999999999999999999u, std::nullopt},
        // Every time that fits in 64 bits is read, and nothing beyond.
        {"timestamp:18446744073709551615", 18446744073709551615u, std::nullopt},
        {"timestamp:18446744073709551616", std::nullopt, std::nullopt},
        {"timestamp:0000000000000000000001700000000", 1700000000u, std::nullopt},
        {"timestamp:-1", std::nullopt, std::nullopt},
        {"timestamp:+1700000000", std::nullopt, std::nullopt},
        {"timestamp: 1700000000", std::nullopt, std::nullopt},
        {"a timestamp:5", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        const TrustedCommentFields fields = parse_trusted_comment(c.comment);
        EXPECT_EQ(fields.timestamp, c.timestamp);
        EXPECT_EQ(fields.file, c.file);
    }
}

TEST(KeyFingerprint, CoversTheWholeKey) {
    PublicKey key;
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    key.key.fill(9);
    PublicKey same_id = key;
    // The ids are equal and the last key byte alone differs, so a fingerprint built from the id,
    // or from the first bytes of the key, would fail below.
    same_id.key[31] = 10;
    const std::string fingerprint = key_fingerprint(key);
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key_fingerprint(key), fingerprint);
    EXPECT_NE(key_fingerprint(same_id), fingerprint);
}

TEST(SignatureKeyIdHex, IsTheLittleEndianNumberInUpperCase) {
    // Read from the last byte to the first: 0x2d gives the leading "2D" and 0x9b the final "9B".
    EXPECT_EQ(key_id_hex({0x9b, 0xc3, 0xc6, 0xeb, 0xb2, 0xc1, 0xb8, 0x2d}), "2DB8C1B2EBC6C39B");
    // minisign drops leading zeros, as in the comment of this real key file.
    EXPECT_EQ(key_id_hex({0x6b, 0x86, 0xba, 0x2c, 0x64, 0x79, 0x12, 0x07}), "71279642CBA866B");
    // Dropping zeros has to stop at the last digit, or an id of zero would print as nothing.
    EXPECT_EQ(key_id_hex({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

TEST(SignatureKeyIdHex, ReadsAsMinisignWritesItForAHundredNewKeys) {
    // Every id that minisign makes, leading zero digits or not (1 key in 16
    // has one), is printed exactly as minisign's own key file names it.
    TempDir dir;
    const std::string prefix = "untrusted comment: minisign public key ";
    // With 1 id in 16 starting with a zero digit, 100 keys miss that case with a probability of
    // (15/16)^100, about 0.16 %.
    for (int i = 0; i < 100; ++i) {
        const std::string pub = dir / ("k" + std::to_string(i) + ".pub");
        ASSERT_TRUE(minisign("-G -W -p " + shell_quote(pub) + " -s " +
                             shell_quote(dir / ("k" + std::to_string(i) + ".key"))));
        const std::string text = read_file(pub);
        const std::optional<PublicKey> key = parse_public_key(text);
        ASSERT_TRUE(key) << text;
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        const std::string named = text.substr(prefix.size(), text.find('\n') - prefix.size());
        EXPECT_EQ(key_id_hex(key->key_id), named);
    }
}

}  // namespace
