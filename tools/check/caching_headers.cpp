/*
 * Makes one HEAD or GET request with libcurl and returns the caching headers of the final answer
 * together with its status and announced length. A single Reading is handed to both the header and
 * the body callback: on_header fills its strings line by line, and on_body counts the bytes it
 * drops. The status code and length are not parsed from the lines but asked of libcurl once the
 * transfer is over. The certificates are chosen first, and without them no request is made.
 */
#include "caching_headers.h"

#include <strings.h>

#include <memory>

#include "download/ca_bundle.h"
#include "download/signature.h"
#include "host/interrupt.h"

namespace {

struct Reading {
    CachingHeaders headers;
    curl_off_t body_bytes = 0;
};

// Joins repeated lines: "no-cache" followed by "max-age=0" gives "no-cache, max-age=0". An empty
// field gets no separator.
void append(std::string* field, const std::string& value) {
    *field += (field->empty() ? "" : ", ") + value;
}

/// Keeps the named headers of the answer now arriving; a new status line
/// (the next answer after a redirect) starts over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    Reading& reading = *static_cast<Reading*>(user);
    const size_t bytes = size * count;
    // libcurl does not end the data with a NUL, so the length has to come from size * count.
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.compare(0, 5, "HTTP/") == 0) {
        reading.headers = CachingHeaders{};
        // Any other count would make libcurl fail the transfer, so ignored lines are reported as
        // consumed too.
        return bytes;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return bytes;
    }
    const std::string name = line.substr(0, colon);
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    // A header with a blank value has no start, and substr(npos) would throw.
    const std::string value = start == std::string::npos ? std::string() : line.substr(start);
    if (strcasecmp(name.c_str(), "Cache-Control") == 0) {
        append(&reading.headers.cache_control, value);
    } else if (strcasecmp(name.c_str(), "ETag") == 0) {
        append(&reading.headers.entity_tag, value);
    } else if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
        append(&reading.headers.last_modified, value);
    }
    return bytes;
}

/// Drops the body, and ends a transfer longer than any signature file.
size_t on_body(char*, size_t size, size_t count, void* user) {
    Reading& reading = *static_cast<Reading*>(user);
    reading.body_bytes += static_cast<curl_off_t>(size * count);
    // The sum includes the current piece: a body of exactly the limit passes, and one more byte
    // returns 0, which libcurl reports as CURLE_WRITE_ERROR.
    return reading.body_bytes > static_cast<curl_off_t>(max_signature_file_size) ? 0 : size * count;
}

// False for a URL without a scheme, which is requested as HTTPS, so its redirects are held to
// HTTPS too.
bool starts_with_plain_http(const std::string& url) {
    return url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0;
}

/// Ctrl-C ends the request within a second, as it ends a run's.
int abort_when_interrupted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interrupted_by() != 0 ? 1 : 0;
}

void ignore_report(const std::string&, bool) {}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::optional<CachingHeaders> read_caching_headers(const std::string& url, bool head) {
    TrustedCertificates trusted;
    if (!choose_trusted_certificates(&trusted, ignore_report)) {
        return std::nullopt;
    }
    const std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) {
        return std::nullopt;
    }
    CURL* curl = handle.get();
    Reading reading;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     starts_with_plain_http(url) ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_interrupted);
    // libcurl calls the progress function only while NOPROGRESS is off; without this an interrupt
    // would go unnoticed until the transfer ended.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reading);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reading);
    curl_blob named{};
    if (trusted.named) {
        named = curl_blob{trusted.named->data(), trusted.named->size(), CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &named);
        if (!trusted.directories.empty()) {
            // A null path clears a certificate directory built into libcurl, which would otherwise
            // be consulted beside the blob.
            curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
    } else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, trusted.file.c_str());
    }
    const CURLcode result = curl_easy_perform(curl);
    // A write error still counts as an answer: on_body stops an overlong body that way, and the
    // headers have arrived before any body. An interrupt ends in a different code and yields
    // nothing.
    if (result != CURLE_OK && result != CURLE_WRITE_ERROR) {
        return std::nullopt;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reading.headers.response_code);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reading.headers.content_length);
    return reading.headers;
}
