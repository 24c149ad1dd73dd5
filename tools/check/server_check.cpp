#include "server_check.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "agent/agent_signature.h"
#include "agent/unpack.h"
#include "caching_headers.h"
#include "certificate.h"
#include "download/ca_bundle.h"
#include "download/download.h"
#include "download/entity_tag.h"
#include "download/fetched_body.h"
#include "host/file.h"
#include "host/interrupt.h"
#include "host/path.h"
#include "installer_names.h"
#include "shown_text.h"
#include "transfer_info.h"
#include "zip/zip_directory.h"

namespace {

/// The first message that the library reported since the last take, for the
/// detail column: a run would have shown it to the user. The sink is a plain
/// function, so what it keeps lives here.
std::string reported;

void keep_report(const std::string& text, bool) {
    if (reported.empty()) {
        reported = text;
    }
}

/// The kept message up to its first line break, and forgets it: the
/// headline of a failure a run reports, with the advice to the user after it.
/// A HEAD answered with an error code is reported with the advice on the same
/// line; its rows word their own (request_failure()).
std::string take_report() {
    std::string first = reported.substr(0, reported.find('\n'));
    reported.clear();
    return first;
}

/// Where each warning's advice is explained for the vendor.
const char publishing_page[] = " (see docs/publishing.md)";

std::string plural(long count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

/// Whether the run speaks plain HTTP to `url` (a URL without a scheme is HTTPS).
bool starts_with_plain_http(const std::string& url) {
    return url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0;
}

/// The request's failure as libcurl and the run would tell it.
std::string failure_detail(const TransferInfo& info, const std::string& message) {
    std::string detail = message;
    if (!info.error_detail.empty()) {
        detail += " (" + shown_text(info.error_detail) + ")";
    }
    return detail;
}

/// Why a request failed, in the checker's own words, from what libcurl says
/// of it (the download's last_result() and the error buffer kept on its
/// handle): libcurl's text for the result with its detail, or, for a request
/// that an error answer ended, the HTTP code.
std::string request_failure(const TransferInfo& info) {
    if (info.result != CURLE_OK) {
        return failure_detail(info, curl_easy_strerror(info.result));
    }
    return "HTTP " + std::to_string(info.response_code);
}

class ServerCheck {
  public:
    ServerCheck(const std::string& request_url, const std::optional<PublicKey>& key,
                const std::string& work_directory)
        : request_url_(request_url),
          key_(key),
          work_directory_(work_directory),
          archive_(join_path(work_directory, agent_archive_name)) {}

    std::vector<CheckRow> run() {
        reported.clear();
        download_ =
            AgentDownload::start(archive_, request_url_, WritePlace(work_directory_), keep_report);
        if (!download_) {
            add("HEAD", Outcome::failed, take_report());
            return finish_early("the transfer could not be set up");
        }
        details_.keep(*download_);
        if (!check_head()) {
            return finish_early("HEAD failed");
        }
        check_entity_tag();
        if (stopped()) {
            return rows_;
        }
        const bool fetched = check_content_length();
        if (!fetched) {
            skip_after("caching", "the GET failed");
            skip_after("archive", "the GET failed");
            skip_signature("the GET failed");
            add_tls_row();
            skip_after("timing", "the GET failed");
            return rows_;
        }
        check_caching();
        if (stopped()) {
            return rows_;
        }
        check_archive();
        if (stopped()) {
            return rows_;
        }
        check_signature();
        add_tls_row();
        add_timing_row();
        return rows_;
    }

  private:
    void add(const std::string& name, Outcome outcome, const std::string& detail) {
        rows_.push_back(CheckRow{name, outcome, detail});
    }

    void skip_after(const std::string& name, const std::string& reason) {
        add(name, Outcome::skipped, "not checked: " + reason);
    }

    void skip_signature(const std::string& reason) {
        if (key_) {
            skip_after("signature", reason);
            skip_after("trusted comment", reason);
        } else {
            add_unsigned_rows();
        }
    }

    void add_unsigned_rows() {
        add("signature", Outcome::skipped,
            "the installer carries no key (installAgentKey.pub): it runs any archive served");
        add("trusted comment", Outcome::skipped, "no signature to check");
    }

    bool stopped() const { return interrupted_by() != 0; }

    std::vector<CheckRow> finish_early(const std::string& reason) {
        if (stopped()) {
            return rows_;
        }
        for (const char* name : {"ETag", "Content-Length", "caching", "archive"}) {
            skip_after(name, reason);
        }
        skip_signature(reason);
        add_tls_row();
        skip_after("timing", reason);
        return rows_;
    }

    /// The first HEAD: answered 2xx after redirects that the run follows.
    bool check_head() {
        const bool answered = download_->ask(keep_report);
        head_ = details_.of(*download_);
        tags_.push_back(download_->entity_tag());
        if (!answered) {
            head_failed_ = true;
            reported.clear();
            add("HEAD", Outcome::failed, head_failure());
            return false;
        }
        const std::string redirects = head_.redirect_count == 0
                                          ? std::string(", no redirect")
                                          : " after " + plural(head_.redirect_count, "redirect");
        if (head_.response_code < 200 || head_.response_code > 299) {
            head_failed_ = true;
            add("HEAD", Outcome::failed,
                "HTTP " + std::to_string(head_.response_code) + redirects +
                    ": the run goes on, but fetches what a GET of " + shown_text(head_.final_url) +
                    " answers");
            return false;
        }
        std::string detail = "HTTP " + std::to_string(head_.response_code) + redirects;
        if (head_.redirect_count > 0) {
            detail += ", final URL " + shown_text(head_.final_url);
        }
        add("HEAD", Outcome::pass, detail);
        return true;
    }

    /// Why the first HEAD failed, and what to change where the server is at
    /// fault: a run asks HEAD first and stops when it fails.
    std::string head_failure() const {
        const std::string detail = request_failure(head_);
        if (head_.result == CURLE_UNSUPPORTED_PROTOCOL && !starts_with_plain_http(request_url_)) {
            return "a redirect from https to plain http, which a run refuses for safety: "
                   "redirect to an https URL (" +
                   detail + ")";
        }
        if (head_.response_code >= 400) {
            const std::string code = "HTTP " + std::to_string(head_.response_code);
            // A GET (its body dropped) tells a server that refuses HEAD from
            // one that has nothing to serve there.
            const std::optional<CachingHeaders> get = read_caching_headers(request_url_, false);
            if (get && get->response_code >= 200 && get->response_code <= 299) {
                return code +
                       " to HEAD: a run asks HEAD first and stops there; the server must answer "
                       "HEAD as it answers GET";
            }
            return code + " to HEAD" +
                   (get ? " and HTTP " + std::to_string(get->response_code) + " to GET"
                        : std::string()) +
                   ": publish the archive at the agent URL";
        }
        return detail;
    }

    /// More HEADs: the entity tag must be there, the same each time, and in a
    /// header line that the bootstrap records.
    void check_entity_tag() {
        for (int i = 1; i < entity_tag_requests && !stopped(); ++i) {
            if (!download_->ask(keep_report)) {
                reported.clear();
                add("ETag", Outcome::failed,
                    "HEAD " + std::to_string(i + 1) +
                        " failed: " + request_failure(details_.of(*download_)));
                return;
            }
            tags_.push_back(download_->entity_tag());
        }
        if (stopped()) {
            return;
        }
        const std::string& tag = tags_.front();
        // The recorded line ends in the carriage return that the server sent.
        const std::size_t line_bytes = tag.size() + 1;
        const std::size_t bound = entity_tag_buffer_size - 1;
        if (tag.empty()) {
            if (head_.entity_tag_value.empty()) {
                add("ETag", Outcome::warn,
                    std::string("no ETag header: a download every run; serve the archive with "
                                "a stable ETag") +
                        publishing_page);
            } else {
                add("ETag", Outcome::warn,
                    "the ETag " + shown_text(head_.entity_tag_value) +
                        " is not recorded: its header line " +
                        "must read \"ETag: <value>\" and be at most " + std::to_string(bound) +
                        " bytes with its line end, else a download every run");
            }
            return;
        }
        for (const std::string& other : tags_) {
            if (other != tag) {
                std::string seen;
                for (const std::string& each : tags_) {
                    seen += (seen.empty() ? "" : ", ") + shown_tag(each);
                }
                add("ETag", Outcome::warn,
                    "changes between requests (" + seen +
                        "): a download every run; serve one ETag for one archive from every "
                        "node" +
                        publishing_page);
                return;
            }
        }
        add("ETag", Outcome::pass,
            shown_tag(tag) + ", the same over " + std::to_string(tags_.size()) +
                " HEADs; header line " + std::to_string(line_bytes) + " of at most " +
                std::to_string(bound) + " bytes");
    }

    /// The tag's value as sent, without the header name and line end.
    static std::string shown_tag(const std::string& tag) {
        std::string value = tag.size() > 6 ? tag.substr(6) : std::string();
        if (!value.empty() && value.back() == '\r') {
            value.pop_back();
        }
        return value.empty() ? "(empty)" : shown_text(value);
    }

    /// The GET: the archive arrives, as long as the HEAD announced, taken up
    /// where the line cut it as a run takes it up.
    bool check_content_length() {
        const bool fetched = download_->fetch(keep_report, false, WhenCut::resumes);
        get_ = details_.of(*download_);
        if (fetched && download_->retries() > 0) {
            add("transfer", Outcome::warn,
                "the line cut the GET, and " + std::to_string(download_->retries()) +
                    " request(s) for the rest (Range with If-Range) brought it whole: a run "
                    "takes it up the same way, after a pause each time");
        }
        if (!fetched) {
            add("Content-Length", Outcome::failed,
                "the GET failed: " + failure_detail(get_, take_report()));
            return false;
        }
        struct stat info;
        const long long received = stat(archive_.c_str(), &info) == 0 ? info.st_size : -1;
        if (get_.response_code < 200 || get_.response_code > 299) {
            add("Content-Length", Outcome::failed,
                "the GET was answered HTTP " + std::to_string(get_.response_code) +
                    ": a run takes that answer's body for the agent");
            return false;
        }
        // A run checks the room against the HEAD's length before the GET,
        // and bounds the GET by its own length first: a HEAD without one,
        // or with another, still lets the run work. An encoded answer's
        // lengths count the encoded bytes, which a run takes for none (the
        // archive row warns of the encoding).
        if (is_encoded(download_->fetched_content_encoding())) {
            add("Content-Length", Outcome::pass,
                std::to_string(received) +
                    " bytes decoded from an encoded body (Content-Encoding " +
                    shown_text(*download_->fetched_content_encoding()) +
                    "): a run bounds it by the room left, not by a Content-Length");
        } else if (head_.content_length < 0) {
            add("Content-Length", Outcome::warn,
                "no Content-Length to HEAD: the room bound is weaker (a run learns the size "
                "only from the GET); the GET brought " +
                    std::to_string(received) + " bytes; answer HEAD with the length" +
                    publishing_page);
        } else if (head_.content_length != received) {
            add("Content-Length", Outcome::warn,
                "a HEAD and a GET disagree: the HEAD announced " +
                    std::to_string(head_.content_length) + " bytes, the GET brought " +
                    std::to_string(received) +
                    "; a cache or node answers them apart: serve both from one place" +
                    publishing_page);
        } else {
            add("Content-Length", Outcome::pass,
                std::to_string(received) + " bytes, as the GET brought");
        }
        return true;
    }

    /// What a fleet behind caches meets: the archive and, with a key, its
    /// signature each with a Cache-Control and a validator, one lifetime for
    /// both (else a cache pairs a new file with an old one), and a HEAD and a
    /// GET that name the same archive. Each finding says what to change;
    /// none stops a run, so all are warnings.
    void check_caching() {
        std::vector<std::string> findings;
        // The header lines as a run records them, so that what counts as
        // the same here is what a run takes for the same.
        const std::string& head_tag = tags_.front();
        const std::string get_tag = download_->fetched_entity_tag();
        if (head_tag != get_tag) {
            findings.push_back("a HEAD and a GET disagree on the ETag (" +
                               (head_tag.empty() ? "none" : shown_tag(head_tag)) + ", " +
                               (get_tag.empty() ? "none" : shown_tag(get_tag)) +
                               "): serve both from one place");
        }
        const std::optional<CachingHeaders> archive = read_caching_headers(request_url_, true);
        if (!archive) {
            findings.push_back("the archive's headers could not be read again");
        } else {
            add_caching_findings("the archive", *archive, &findings);
        }
        if (key_) {
            const std::string url = request_url_ + signature_file_suffix;
            const std::optional<CachingHeaders> signature = read_caching_headers(url, false);
            // Without a signature served the signature row says what to
            // change; its caching then does not matter yet.
            if (signature && signature->response_code >= 200 && signature->response_code <= 299) {
                add_caching_findings("the signature", *signature, &findings);
                if (archive && signature->cache_control != archive->cache_control) {
                    findings.push_back(
                        "the archive's Cache-Control (" + shown_text(archive->cache_control) +
                        ") differs from the signature's (" + shown_text(signature->cache_control) +
                        "): give both one lifetime, so that no cache pairs a "
                        "new file with an old one");
                }
            }
        }
        if (findings.empty()) {
            add("caching", Outcome::pass,
                archive
                    ? "Cache-Control " + shown_text(archive->cache_control) +
                          (key_ ? ", the same on the signature" : "") + "; a HEAD and a GET agree"
                    : std::string("a HEAD and a GET agree"));
            return;
        }
        std::string detail;
        for (const std::string& finding : findings) {
            detail += (detail.empty() ? "" : "; ") + finding;
        }
        add("caching", Outcome::warn, detail + publishing_page);
    }

    static void add_caching_findings(const std::string& what, const CachingHeaders& headers,
                                     std::vector<std::string>* findings) {
        if (headers.cache_control.empty()) {
            findings->push_back(what +
                                " has no Cache-Control: caches keep it as long as they guess; "
                                "send one");
        }
        if (headers.entity_tag.empty() && headers.last_modified.empty()) {
            findings->push_back(what +
                                " has no ETag or Last-Modified: caches cannot revalidate it; "
                                "send one");
        }
    }

    /// The answer's Content-Type and Content-Encoding, as a detail ends.
    std::string sent_as() const {
        const auto shown = [](const std::optional<std::string>& value) {
            return value ? shown_text(*value) : std::string("none");
        };
        return "Content-Type " + shown(download_->fetched_content_type()) + ", Content-Encoding " +
               shown(download_->fetched_content_encoding());
    }

    /// The archive begins as one, as a run judges it before anything else,
    /// and unpacks as the bootstrap unpacks it, with `install` a regular file
    /// at its top; an encoding that the run did not ask for is a warning.
    void check_archive() {
        const Descriptor fetched(open(archive_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!starts_as_zip(fetched.get())) {
            add("archive", Outcome::failed,
                is_web_page_type(download_->fetched_content_type())
                    ? "a web page, not a ZIP archive (" + sent_as() +
                          "): a run fails, saying that a proxy or captive portal may be in the way"
                    : "no ZIP archive (" + sent_as() +
                          "): a run fails, saying that the server did not send an install agent "
                          "archive");
            return;
        }
        const Descriptor file(open(archive_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        const ZipDirectory directory = file ? read_zip_directory(file.get()) : ZipDirectory{};
        if (directory.verdict != ZipVerdict::complete) {
            add("archive", Outcome::failed,
                "not a whole ZIP archive (" +
                    (directory.reason.empty() ? std::string("unreadable") : directory.reason) +
                    ")");
            return;
        }
        const bool has_entry = std::any_of(
            directory.members.begin(), directory.members.end(),
            [](const ZipMemberEntry& member) { return member.name == agent_entry_name; });
        if (!has_entry) {
            add("archive", Outcome::failed,
                std::string("a ZIP archive without \"") + agent_entry_name + "\" at its top");
            return;
        }
        // Unpacked as a run unpacks it, which also shows whether the entry
        // is a regular file rather than a link or a directory.
        const std::string unpacked = join_path(work_directory_, agent_directory_name);
        if (!unpack_agent_archive(archive_, unpacked, WritePlace(work_directory_), keep_report)) {
            add("archive", Outcome::failed,
                "it cannot be unpacked: a run fails with \"" + take_report() + "\"");
            return;
        }
        struct stat info;
        const std::string entry = join_path(unpacked, agent_entry_name);
        if (lstat(entry.c_str(), &info) != 0) {
            add("archive", Outcome::failed,
                std::string("a ZIP archive without \"") + agent_entry_name + "\" at its top");
        } else if (!S_ISREG(info.st_mode)) {
            add("archive", Outcome::failed,
                std::string("\"") + agent_entry_name + "\" at its top is not a regular file");
        } else if (is_encoded(download_->fetched_content_encoding())) {
            add("archive", Outcome::warn,
                std::string("a ZIP archive with \"") + agent_entry_name + "\" at its top (" +
                    sent_as() +
                    "), encoded although a run asks for it as it is (Accept-Encoding: "
                    "identity): a bootstrap linked with a libcurl that decodes it (as this "
                    "checker is) works, and the portable one decodes gzip and deflate "
                    "alone; serve the archive unencoded");
        } else {
            add("archive", Outcome::pass,
                std::string("a ZIP archive with \"") + agent_entry_name + "\" at its top (" +
                    sent_as() + ")");
        }
    }

    /// With a key: the signature beside the URL asked (the request URL and
    /// ".minisig", after its own redirects), pre-hashed, by this key, over
    /// this archive, and what its trusted comment says. Each failure says
    /// what to change.
    void check_signature() {
        if (!key_) {
            add_unsigned_rows();
            return;
        }
        const std::optional<SignatureFile> file = download_->fetch_signature(keep_report);
        if (!file) {
            add("signature", Outcome::failed,
                "its transfer failed: " + failure_detail(details_.of(*download_), take_report()));
            skip_after("trusted comment", "no signature");
            return;
        }
        if (file->status == SignatureFile::Status::missing) {
            add("signature", Outcome::failed,
                "none at " + shown_text(file->url) + ": HTTP " + std::to_string(file->http_code) +
                    "; publish the archive's .minisig there, or redirect that URL to it");
            skip_after("trusted comment", "no signature");
            return;
        }
        if (file->status == SignatureFile::Status::oversized) {
            add("signature", Outcome::failed,
                shown_text(file->url) + " is larger than " +
                    std::to_string(max_signature_file_size) +
                    " bytes; publish there the .minisig that minisign -S writes");
            skip_after("trusted comment", "no signature");
            return;
        }
        const std::optional<Signature> signature = parse_signature(file->text);
        if (!signature) {
            add("signature", Outcome::failed,
                shown_text(file->url) +
                    " is not a minisign signature file; publish there the .minisig that "
                    "minisign -S writes");
            skip_after("trusted comment", "no signature");
            return;
        }
        const std::string expected = key_id_hex(key_->key_id);
        const Verification verdict = verify_file(archive_, *signature, *key_);
        const bool legacy = signature->algorithm == SignatureAlgorithm::legacy;
        switch (verdict) {
            case Verification::ok:
                if (legacy) {
                    add("signature", Outcome::failed,
                        "legacy (Ed) signature by key " + expected +
                            ": it verifies, but sign the archive pre-hashed (minisign -S "
                            "without -l)");
                } else {
                    add("signature", Outcome::pass,
                        "pre-hashed (ED) by key " + expected + ", verifies over the archive");
                }
                check_trusted_comment(signature->trusted_comment);
                return;
            case Verification::wrong_key:
                add("signature", Outcome::failed,
                    "made with another key: " + key_id_hex(signature->key_id) +
                        ", the installer carries " + expected +
                        "; sign with the key whose public key the installer carries");
                break;
            case Verification::not_prehashed:
                add("signature", Outcome::failed,
                    "legacy (Ed) signature by key " + expected +
                        ": installers accept only pre-hashed signatures (minisign -S without -l)");
                break;
            case Verification::unreadable:
                add("signature", Outcome::failed,
                    "the fetched archive could not be read; check the room in the temporary "
                    "directory");
                break;
            case Verification::bad_signature:
                add("signature", Outcome::failed,
                    "by key " + expected +
                        ", but it does not match the archive served; sign the archive that is "
                        "served, or serve the one that was signed");
                break;
            case Verification::bad_global_signature:
                add("signature", Outcome::failed,
                    "by key " + expected +
                        ", but its trusted comment was changed; sign the archive again instead "
                        "of editing its .minisig");
                break;
        }
        skip_after("trusted comment", "the signature does not verify");
    }

    /// The fields a run checks: "file:" must name the last segment of the URL
    /// asked (before redirects), and "timestamp:" must be readable once a run
    /// has a floor, so a signature without one is a warning.
    void check_trusted_comment(const std::string& comment) {
        // Read as a run reads it, so that the check and the run agree.
        const TrustedCommentFields fields = parse_trusted_comment(comment);
        const std::string asked = served_file_name(request_url_);
        std::string detail = fields.timestamp
                                 ? "signed " + utc_text(static_cast<std::time_t>(*fields.timestamp))
                                 : std::string("no timestamp");
        detail +=
            fields.file ? "; file:" + shown_text(*fields.file) : std::string("; no file name");
        if (fields.file && *fields.file != asked) {
            add("trusted comment", Outcome::failed,
                detail + " is not the name asked, " +
                    shown_text(served_name_as_written(request_url_)) + "; sign the archive as " +
                    shown_text(asked) + " (minisign writes the name of the file it signs)");
        } else if (!fields.timestamp) {
            add("trusted comment", Outcome::warn,
                detail +
                    ": a run refuses it once it has a floor (a carried signature, or an agent "
                    "accepted before); sign with minisign's own trusted comment, which holds "
                    "the time");
        } else {
            add("trusted comment", Outcome::pass, detail);
        }
    }

    /// The certificate as the first HEAD met it: verified with the CAs that a
    /// run trusts, and how long the server's own certificate still holds.
    void add_tls_row() {
        TrustedCertificates trusted;
        const std::string trusted_text =
            choose_trusted_certificates(&trusted, keep_report)
                ? shown_text(trusted.file) +
                      (trusted.directories.empty() ? "" : " and " + shown_text(trusted.directories))
                : "(none)";
        reported.clear();
        if (head_.certificate_verify_result != 0) {
            add("TLS certificate", Outcome::failed,
                "the chain does not verify with " + trusted_text + ": " +
                    verification_error_text(head_.certificate_verify_result));
            return;
        }
        if (head_failed_ && is_tls_failure(head_.result)) {
            add("TLS certificate", Outcome::failed,
                std::string(curl_easy_strerror(head_.result)) +
                    (head_.error_detail.empty() ? ""
                                                : " (" + shown_text(head_.error_detail) + ")"));
            return;
        }
        if (head_.certificates.empty()) {
            if (starts_with_plain_http(request_url_)) {
                add("TLS certificate", Outcome::warn,
                    "plain http: nothing vouches for the server, and the exchange can be "
                    "watched or changed on the way");
            } else {
                skip_after("TLS certificate", "no TLS connection was made");
            }
            return;
        }
        const std::optional<CertificateFacts> leaf = read_certificate(head_.certificates.front());
        if (!leaf) {
            add("TLS certificate", Outcome::failed, "the server's certificate cannot be read");
            return;
        }
        const long days = days_until(leaf->expires, std::time(nullptr));
        const std::string detail = "verifies with " + trusted_text + "; " +
                                   shown_text(leaf->subject) + " expires " +
                                   utc_text(leaf->expires) + ", in " + plural(days, "day");
        add("TLS certificate", days < certificate_warning_days ? Outcome::warn : Outcome::pass,
            detail);
    }

    static bool is_tls_failure(CURLcode code) {
        return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR ||
               code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CACERT_BADFILE ||
               code == CURLE_SSL_INVALIDCERTSTATUS;
    }

    void add_timing_row() {
        const double first_byte_ms = static_cast<double>(get_.first_byte_microseconds) / 1000.0;
        const double seconds = static_cast<double>(get_.total_microseconds) / 1e6;
        const double rate = seconds > 0 ? static_cast<double>(get_.bytes_received) / seconds : 0;
        char text[160];
        std::snprintf(
            text, sizeof text, "GET: first byte after %.1f ms; %lld bytes in %.3f s (%.1f KiB/s)",
            first_byte_ms, static_cast<long long>(get_.bytes_received), seconds, rate / 1024.0);
        add("timing", Outcome::info, text);
    }

    const std::string request_url_;
    const std::optional<PublicKey>& key_;
    const std::string work_directory_;
    const std::string archive_;
    // Before the download, whose handle writes into its error buffer: so
    // destroyed after it.
    TransferDetails details_;
    std::optional<AgentDownload> download_;
    TransferInfo head_;
    TransferInfo get_;
    bool head_failed_ = false;
    std::vector<std::string> tags_;
    std::vector<CheckRow> rows_;
};

}  // namespace

std::vector<CheckRow> check_download_server(const std::string& request_url,
                                            const std::optional<PublicKey>& key,
                                            const std::string& work_directory) {
    return ServerCheck(request_url, key, work_directory).run();
}
