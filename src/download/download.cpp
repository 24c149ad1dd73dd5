#include "download/download.h"

#include <curl/curl.h>
#include <errno.h>
#include <stdlib.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "agent/cache.h"
#include "bootstrap/constants.h"
#include "download/ca_bundle.h"
#include "download/entity_tag.h"
#include "host/file.h"
#include "host/interrupt.h"
#include "host/scratch_directory.h"

namespace {

const char* const check_settings =
    ". Check your internet connectivity, proxy server, firewall, and virus scanner settings "
    "and rerun the installer.";

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::string library_text(CURLcode code) {
    return curl_easy_strerror(code);
}

void report_setup_failure(ReportFn report, CURLcode code) {
    report("Error: Failed to initialize the installer - " + library_text(code) + "\n\n" +
               check_settings,
           true);
}

void report_request_failure(ReportFn report, CURLcode code) {
    report("Error: Download process failed - " + library_text(code) + "\n\n" + check_settings,
           true);
}

bool starts_with_https(const std::string& url) {
    static const char scheme[] = "https://";
    return url.size() >= sizeof scheme - 1 &&
           strncasecmp(url.c_str(), scheme, sizeof scheme - 1) == 0;
}

/// Ends a transfer in progress once the run has been interrupted.
int abort_when_interrupted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interrupted_by() != 0 ? 1 : 0;
}

/// The agent is code that we run, and TLS is all that vouches for it: speak
/// nothing but HTTP(S), never let a redirect fall back from HTTPS to HTTP,
/// verify against the certificates that the user named (SSL_CERT_FILE,
/// SSL_CERT_DIR) or else the CA bundle of the system we run on (wherever that
/// distribution keeps it, whatever libcurl was built for), and do not wait
/// forever on a server that loops or stalls. A receive buffer as large as the
/// curl tool's keeps a large download as cheap in system calls.
CURLcode configure_transfer(CURL* handle, const std::string& request_url,
                            const TrustedCertificates& trusted) {
    const char* const redirect_protocols = starts_with_https(request_url) ? "https" : "http,https";
    CURLcode code = CURLE_OK;
    if ((code = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https")) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols)) !=
            CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_MAXREDIRS, download_max_redirects)) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                                 download_connect_timeout_seconds)) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT,
                                 download_low_speed_bytes_per_second)) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, download_low_speed_seconds)) !=
            CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, download_buffer_bytes)) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, abort_when_interrupted)) !=
            CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L)) != CURLE_OK ||
        (code = curl_easy_setopt(handle, CURLOPT_CAINFO, trusted.file.c_str())) != CURLE_OK) {
        return code;
    }
    if (!trusted.directories.empty() &&
        (code = curl_easy_setopt(handle, CURLOPT_CAPATH, trusted.directories.c_str())) !=
            CURLE_OK) {
        return code;
    }
    return CURLE_OK;
}

}  // namespace

std::size_t write_archive_data(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

bool download_agent(const std::string& archive_path, const std::string& url, ReportFn report) {
    return download_agent_for_cache(archive_path, url, cache_root_directory(), report);
}

bool download_agent_for_cache(const std::string& archive_path, const std::string& url,
                              const std::string& cache_root, ReportFn report) {
    const char* override_url = getenv(agent_url_override_variable);
    const std::string request_url = override_url != nullptr ? override_url : url;

    TrustedCertificates trusted;
    if (!choose_trusted_certificates(&trusted, report)) {
        return false;
    }

    const File archive(std::fopen(archive_path.c_str(), "wb"));
    if (!archive) {
        const int error = errno;
        report("Internal Error: Failed to create local download cache - " +
                   std::string(std::strerror(error)) + ".\n\nPlease rerun the installer.",
               true);
        return false;
    }

    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) {
        // Nothing was fetched; provisioning reuses a cached agent or fails
        // when it unpacks the empty archive.
        return true;
    }
    CURL* const curl = handle.get();

    CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, request_url.c_str());
    if (code != CURLE_OK) {
        report_setup_failure(report, code);
        return false;
    }
    if ((code = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)) != CURLE_OK ||
        (code = configure_transfer(curl, request_url, trusted)) != CURLE_OK) {
        report("Internal Error: Failed to initialize the download process - " + library_text(code),
               true);
        return false;
    }

    std::vector<char> tag_buffer(entity_tag_buffer_size, '\0');
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, capture_entity_tag);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, tag_buffer.data());
    if ((code = curl_easy_perform(curl)) != CURLE_OK) {
        report_request_failure(report, code);
        return false;
    }

    long response_code = 0;
    if ((code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response_code)) != CURLE_OK) {
        report_request_failure(report, code);
        return false;
    }
    if (response_code == 404) {
        report(std::string("Could not reach the download server") + check_settings, true);
        return false;
    }
    if (response_code > 399) {
        report("Error: Download process failed. Received an HTTP code: " +
                   std::to_string(response_code) + check_settings,
               true);
        return false;
    }

    const std::string entity_tag(tag_buffer.data());
    if (!cache_root.empty()) {
        if (!cached_agent_directory_in(cache_root).empty() &&
            entity_tag_matches(cache_root, entity_tag)) {
            return true;
        }
        // Removed before the GET, so a failed download never leaves an agent
        // that the record no longer describes.
        remove_if_exists(cache_root + agent_directory_name);
    }

    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    if ((code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_archive_data)) != CURLE_OK ||
        (code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, archive.get())) != CURLE_OK) {
        report_setup_failure(report, code);
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    if ((code = curl_easy_perform(curl)) != CURLE_OK) {
        report_request_failure(report, code);
        return false;
    }

    handle.reset();
    store_entity_tag(cache_root, entity_tag);  // does nothing without a cache
    return true;
}
