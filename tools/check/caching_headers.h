// What a cache between the download server and a fleet goes by: the caching
// headers of the answer to one request, asked as a run asks it.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

/// The headers of the last answer (after redirects) that caches act on.
/// Repeated header lines are joined with ", "; "" when none came.
struct CachingHeaders {
    long response_code = 0;
    std::string cache_control;
    std::string entity_tag;
    std::string last_modified;
    /// The Content-Length announced, or -1.
    curl_off_t content_length = -1;
};

/// Asks `url` as a run does: HTTP and HTTPS only, a URL without a scheme as
/// HTTPS, redirects followed but never from HTTPS to HTTP, the CAs that a run
/// trusts. With `head` a HEAD, else a GET whose body is dropped (a signature
/// file is small; the transfer ends after max_signature_file_size bytes).
/// Nothing when the transfer fails.
std::optional<CachingHeaders> read_caching_headers(const std::string& url, bool head);
