// Asking the download server about the install-agent archive, and fetching it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "host/file.h"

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
    /// The URL asked: the archive's final URL followed by ".minisig".
    std::string url;
    long http_code = 0;
    std::string text;
};

/// One run's exchange with the download server, on one transfer handle: a
/// HEAD request for the archive's entity tag, then, when the caller needs the
/// archive, a GET into the archive file, and, when the installer carries a
/// key, a GET of the archive's signature. Only HTTP and HTTPS are spoken, a
/// URL without a scheme means HTTPS, and a redirect never leaves HTTPS once
/// it started. Each step reports exactly one message when it fails.
class AgentDownload {
  public:
    /// Creates `archive_path` empty for writing and prepares the transfer for
    /// `request_url`. Nothing after reporting when either fails (libcurl
    /// giving no handle at all included).
    static std::optional<AgentDownload> start(const std::string& archive_path,
                                              const std::string& request_url, ReportFn report);

    /// Sends the HEAD request, following redirects, and judges the answer: a
    /// failed request, 404 and any code above 399 are reported and give false.
    bool ask(ReportFn report);

    /// The "ETag: " header line of the last answer to ask(), without its line
    /// feed; "" when there was none.
    std::string entity_tag() const;

    /// GETs the archive into the archive file and closes it. False after
    /// reporting when the transfer fails (the file then holds what came), and
    /// when called a second time.
    bool fetch(ReportFn report);

    /// After fetch(): GETs the signature file that belongs beside the archive
    /// at the URL the archive finally came from (after redirects), that URL
    /// followed by ".minisig", into memory, with the archive's transfer
    /// rules. A server's error answer and a body over max_signature_file_size
    /// are results, not reports; nothing after reporting a failed transfer.
    std::optional<SignatureFile> fetch_signature(ReportFn report);

  private:
    struct CurlCleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    AgentDownload(File archive, CURL* handle);

    File archive_;
    std::unique_ptr<CURL, CurlCleanup> handle_;
    std::vector<char> tag_buffer_;
};
