// Asking the download server about the install-agent archive, and fetching it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/background_digest.h"
#include "host/file.h"
#include "host/room.h"
#include "report.h"

/// The advice that ends the download's failure lines, from its leading ". "
/// on: ". Check your internet connectivity, ... and rerun the installer."
extern const char download_advice[];

/// The URL this run asks: $QZ_INTERNAL_INSTALL_AGENT_URL when it is set, even
/// empty, else `url`. Used unchanged.
std::string agent_request_url(const std::string& url);

/// What AgentDownload::fetch_signature() found.
struct SignatureFile {
    enum class Status {
        found,      ///< `text` holds the body
        missing,    ///< the server answered `http_code` (400 or above)
        oversized,  ///< the body was longer than max_signature_file_size
    };
    Status status = Status::found;
    /// The URL asked first: the request URL followed by ".minisig".
    std::string url;
    /// The last answer's code, after redirects (0 when none came).
    long http_code = 0;
    std::string text;
    /// The answer's Content-Type; nothing when it sent none.
    std::optional<std::string> content_type;
};

/// What AgentDownload::fetch() does when the line cuts the archive off.
enum class WhenCut {
    fails,    ///< the failure stands: one GET, as the server checker reports it
    resumes,  ///< the rest is asked for, up to archive_retries times (see fetch())
};

/// A list of request header lines, as libcurl takes it.
struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

/// Appends `line` to `*list`; false, with the list as it was, when libcurl
/// had no memory for it.
bool append_header(HeaderList* list, const char* line);

/// One run's exchange with the download server, on one transfer handle: a
/// HEAD request for the archive's entity tag, then, when the caller needs the
/// archive, a GET into the archive file, and, when the installer carries a
/// key, a GET of the archive's signature. Only HTTP and HTTPS are spoken, a
/// URL without a scheme means HTTPS, and a redirect never leaves HTTPS once
/// it started. Each step reports exactly one message when it fails.
class AgentDownload {
  public:
    /// Creates `archive_path` (a new regular file, mode 0600, not through a
    /// link: it must lie in a directory that only we can change) and keeps it
    /// open, and prepares the transfer for `request_url`; `place` is where
    /// the archive lies, as room messages name it. Nothing after reporting
    /// when either fails (libcurl giving no handle at all included).
    static std::optional<AgentDownload> start(const std::string& archive_path,
                                              const std::string& request_url,
                                              const WritePlace& place, ReportFn report);

    /// Sends the HEAD request, following redirects, and judges the answer: a
    /// failed request, 404 and any code above 399 are reported and give false.
    bool ask(ReportFn report);

    /// The "ETag: " header line of the last answer to ask(), without its line
    /// feed; "" when there was none.
    std::string entity_tag() const;

    /// The body length that the answer to ask() announced; -1 when it
    /// announced none (0 counts as none: an agent is never empty), or when
    /// that answer was encoded (its length then counts encoded bytes).
    curl_off_t announced_size() const { return announced_size_ > 0 ? announced_size_ : -1; }

    /// GETs the archive into the archive file, which stays open (see
    /// archive_fd()). When the answer to ask() announced a length that the
    /// place has no room for, nothing is asked and the shortage is reported;
    /// so is a length that the GET's own answer announces, before any of its
    /// body is written. A place that fills up while writing (ENOSPC, EDQUOT)
    /// is reported as such too. The body is bounded as body_bound() says: by
    /// the GET's Content-Length, else by the HEAD's, else by the room left
    /// where the archive lies less a reserve (an encoded answer, whose
    /// lengths count the encoded bytes, by the room alone); a body over a
    /// bound that the HEAD announced fails as over the maximum file size, one
    /// over the room as out of room. An encoded body that libcurl cannot
    /// decode fails with undecodable_body_message(). A transfer slower than
    /// minimum_transfer_rate() ends as timed out. With `hash`, every byte written
    /// is also handed to BLAKE2b-512, which hashes it on a thread of its own
    /// while the transfer goes on (see digest()), so a signed archive is never
    /// read back. False after reporting when the transfer
    /// fails (the file then holds what came). A second call, even after
    /// fetch_signature(), asks the request URL again, starts the file anew and
    /// hashes anew.
    ///
    /// With WhenCut::resumes, a transfer of a 200 answer that the line cut
    /// (see line_failed()) after some of its body came, whose answer had a
    /// strong ETag, is taken up again up to archive_retries times, after a
    /// pause each time (see pause_before_retry(); an interrupt ends it as it
    /// ends the transfer): a GET of the bytes from the file's length on,
    /// with If-Range and that tag. A 206 of exactly that rest continues the
    /// file and the digest; a 200 (another version, or a server without
    /// ranges) starts both anew and its ETag and length become the GET's
    /// own; anything else fails the transfer. The body's bound covers the
    /// whole file, not each request. The failure of the last request is the
    /// one reported.
    bool fetch(ReportFn report, bool hash = false, WhenCut when_cut = WhenCut::fails);

    /// After fetch(): the "ETag: " header line of the GET's answer, captured
    /// as entity_tag() captures the HEAD's; "" when there was none. It names
    /// the bytes that came, which the HEAD's need not (another server node,
    /// or a release published in between).
    std::string fetched_entity_tag() const;

    /// After fetch(): the Content-Type and the Content-Encoding of the GET's
    /// answer; nothing when it sent none. libcurl decodes an encoded body
    /// (see fetched_body.h), so the archive file holds the decoded bytes.
    const std::optional<std::string>& fetched_content_type() const { return fetched_type_; }
    const std::optional<std::string>& fetched_content_encoding() const { return fetched_encoding_; }

    /// The open archive file (read and write, close-on-exec), -1 when none
    /// could be created. Read it through this descriptor (or
    /// /proc/<our pid>/fd/<it>), never by path: then the bytes checked are
    /// the bytes used, whatever happens to the path.
    int archive_fd() const { return archive_.get(); }

    /// After fetch() with `hash`: the BLAKE2b-512 digest of exactly the bytes
    /// written to the archive; nothing when hashing failed or was not asked.
    const std::optional<ArchiveDigest>& digest() const { return digest_; }

    /// After fetch(): the URL the archive finally came from (after
    /// redirects); "" before.
    const std::string& archive_url() const { return archive_url_; }

    /// The URL this run asks, as start() was given it.
    const std::string& request_url() const { return request_url_; }

    /// After fetch(): GETs the signature file that belongs beside the URL
    /// this run asks (request_url(), not where its redirects led), that URL
    /// followed by ".minisig", into memory, following the signature's own
    /// redirects, with the archive's transfer rules. A server's error answer
    /// and a body over max_signature_file_size are results, not reports;
    /// nothing after reporting a failed transfer.
    std::optional<SignatureFile> fetch_signature(ReportFn report);

    /// Asks every cache on the way to check with the origin server before it
    /// answers the requests made from now on ("Cache-Control: no-cache"), for
    /// an archive and a signature that a cache may have kept from two
    /// releases. A header list that cannot be made leaves the requests as
    /// they were.
    void ask_caches_to_revalidate();

    /// The transfer handle, for a tool that examines the exchange (the
    /// server checker reads what libcurl knows of the last request); the run
    /// itself needs nothing of it. Null when the transfer could not be made.
    CURL* transfer_handle() const { return handle_.get(); }

    /// The last request's libcurl result: CURLE_OK, or why it failed.
    CURLcode last_result() const { return last_result_; }

    /// After fetch(): how many requests took the cut archive up again.
    int retries() const { return retries_; }

  private:
    struct CurlCleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    AgentDownload(Descriptor archive, CURL* handle, std::string archive_path, WritePlace place,
                  std::string request_url);

    Descriptor archive_;
    std::string archive_path_;
    WritePlace place_;
    /// The request headers that the handle sends, if any: outlives it.
    HeaderList request_headers_;
    std::unique_ptr<CURL, CurlCleanup> handle_;
    std::vector<char> tag_buffer_;
    std::vector<char> fetched_tag_buffer_;
    std::optional<std::string> fetched_type_;
    std::optional<std::string> fetched_encoding_;
    /// The body length that the answer to ask() announced; -1 when none.
    curl_off_t announced_size_ = -1;
    std::optional<ArchiveDigest> digest_;
    std::string archive_url_;
    std::string request_url_;

    CURLcode last_result_ = CURLE_OK;
    int retries_ = 0;
};
