#include "agent/agent_signature.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "download/fetched_body.h"
#include "host/file.h"
#include "host/trace.h"
#include "installer_names.h"
#include "shown_text.h"

namespace {

/// Reads at most `limit` bytes of the regular file at `path` into `*text`;
/// false with errno set when it cannot (see open_regular_file()).
bool read_small_file(const std::string& path, std::size_t limit, std::string* text) {
    const Descriptor file = open_regular_file(AT_FDCWD, path);
    return file && read_up_to(file.get(), limit, text);
}

/// A payload member that makes the installer damaged: `what` ("agent key")
/// and its file name, and why.
void report_damaged_member(ReportFn report, const char* what, const char* member,
                           const std::string& reason) {
    report(std::string("Error: The installer file is damaged: its ") + what + " (" + member + ") " +
               reason + ". Please download the installer again.",
           true);
}

void report_damaged_carried_signature(ReportFn report, const std::string& reason) {
    report_damaged_member(report, "agent signature", carried_signature_file_name, reason);
}

void report_damaged_key(ReportFn report, const std::string& reason) {
    report_damaged_member(report, "agent key", agent_key_file_name, reason);
}

/// `text` with each "%" and two hex digits replaced by the byte they name,
/// as a URL carries a file name that holds spaces or other such bytes.
std::string percent_decoded(const std::string& text) {
    const auto hex_value = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

/// A refusal with `reason`.
AgentCheck refusal(std::string reason) {
    AgentCheck check;
    check.outcome = AgentCheck::Outcome::refused;
    check.reason = std::move(reason);
    return check;
}

}  // namespace

void report_refused_agent(ReportFn report, const AgentCheck& check) {
    // The safety wording first: a mismatch that fetching again did not mend
    // may as well be an archive that is not the vendor's.
    report("Error: The install agent's signature could not be verified (" + check.reason +
               ").\n\nThe installer stopped for your safety and installed nothing. Please "
               "contact the vendor of this software." +
               (check.outcome == AgentCheck::Outcome::mismatch
                    ? " If the vendor has just published a new version, run the installer "
                      "again in a few minutes."
                    : ""),
           true);
}

std::string served_name_as_written(const std::string& url) {
    const std::string path = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = path.find("://");
    if (scheme != std::string::npos && path.find('/', scheme + 3) == std::string::npos) {
        return std::string();
    }
    return path.substr(path.rfind('/') + 1);
}

std::string served_file_name(const std::string& url) {
    return percent_decoded(served_name_as_written(url));
}

bool read_agent_key(const std::string& key_path, std::optional<PublicKey>* key, ReportFn report) {
    key->reset();
    struct stat info;
    if (lstat(key_path.c_str(), &info) != 0 && errno == ENOENT) {
        return true;
    }
    // One byte over the bound, so that a longer file is refused as one.
    std::string text;
    if (!read_small_file(key_path, max_public_key_file_size + 1, &text)) {
        report_damaged_key(report, std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    *key = parse_public_key(text);
    if (!*key) {
        report_damaged_key(report, "is not a minisign public key");
        return false;
    }
    return true;
}

bool read_carried_signing_time(const std::string& signature_path, const PublicKey& key,
                               std::optional<std::uint64_t>* oldest, ReportFn report) {
    oldest->reset();
    struct stat info;
    if (lstat(signature_path.c_str(), &info) != 0 && errno == ENOENT) {
        return true;
    }
    std::string text;
    if (!read_small_file(signature_path, max_signature_file_size + 1, &text)) {
        report_damaged_carried_signature(report,
                                         std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    const std::optional<Signature> signature = parse_signature(text);
    if (!signature || signature->algorithm != SignatureAlgorithm::prehashed) {
        report_damaged_carried_signature(report, "is not a pre-hashed minisign signature");
        return false;
    }
    // The agent it signed is not carried: only the trusted comment can be
    // checked, and it is all that is used.
    if (signature->key_id != key.key_id || !trusted_comment_verifies(*signature, key)) {
        report_damaged_carried_signature(
            report, std::string("was not made with its agent key (") + agent_key_file_name + ")");
        return false;
    }
    *oldest = parse_trusted_comment(signature->trusted_comment).timestamp;
    return true;
}

AgentCheck check_agent_archive(AgentDownload& download, const PublicKey& key,
                               std::optional<std::uint64_t> oldest, ReportFn report) {
    const std::optional<SignatureFile> file = download.fetch_signature(report);
    if (!file) {
        return AgentCheck();
    }
    switch (file->status) {
        case SignatureFile::Status::missing:
            return refusal("no signature was found at " + shown_text(file->url) + ": HTTP " +
                           std::to_string(file->http_code));
        case SignatureFile::Status::oversized:
            return refusal("the signature file is larger than " +
                           std::to_string(max_signature_file_size) + " bytes");
        case SignatureFile::Status::found:
            break;
    }
    const std::optional<Signature> signature = parse_signature(file->text);
    if (!signature && is_web_page_type(file->content_type)) {
        return refusal("the server sent a web page for " + shown_text(file->url) +
                       ", not a signature");
    }
    if (!signature) {
        return refusal("the signature file is malformed");
    }
    if (!download.digest()) {
        return refusal("the downloaded agent archive could not be read");
    }
    const Verification result = verify_digest(*download.digest(), *signature, key);
    trace("signature: key id " + key_id_hex(signature->key_id) + " (expected " +
          key_id_hex(key.key_id) + "), trusted comment \"" +
          shown_text(signature->trusted_comment) +
          "\": " + (result == Verification::ok ? "verified" : "refused"));
    switch (result) {
        case Verification::ok:
            break;
        case Verification::wrong_key:
            return refusal("it was made with another key: " + key_id_hex(signature->key_id) +
                           ", expected " + key_id_hex(key.key_id));
        case Verification::not_prehashed:
            return refusal(
                "it is a legacy signature (minisign -l); only pre-hashed "
                "signatures are accepted");
        case Verification::unreadable:
            return refusal("the downloaded agent archive could not be read");
        case Verification::bad_signature: {
            AgentCheck mismatch = refusal("the agent archive does not match its signature");
            mismatch.outcome = AgentCheck::Outcome::mismatch;
            return mismatch;
        }
        case Verification::bad_global_signature:
            return refusal("the trusted comment does not match its signature");
    }
    const TrustedCommentFields fields = parse_trusted_comment(signature->trusted_comment);
    // The name the installer asked for, before any redirect: a redirect may
    // lead anywhere, and must not choose among everything the key signed.
    const std::string asked_for = served_file_name(download.request_url());
    if (fields.file && *fields.file != asked_for) {
        return refusal("it was made for " + shown_text(*fields.file) + ", not for " +
                       shown_text(served_name_as_written(download.request_url())));
    }
    // A time that cannot be read is no time: once there is a floor, such a
    // signature would pass it whatever it signed.
    if (!fields.timestamp && oldest) {
        return refusal(no_signing_time_reason);
    }
    if (fields.timestamp && oldest && *fields.timestamp < *oldest) {
        return refusal(older_agent_reason);
    }
    AgentCheck verified;
    verified.outcome = AgentCheck::Outcome::verified;
    verified.signed_at = fields.timestamp;
    return verified;
}
