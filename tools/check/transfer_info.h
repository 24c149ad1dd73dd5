// What libcurl knows of the requests a download made, for the server checker:
// its error detail, the server's certificates, codes, sizes and times. A run
// needs none of it, so it lives beside the checker, which reads it through
// the download's handle.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "download/download.h"

/// What libcurl knows of the last request on an AgentDownload's handle.
struct TransferInfo {
    /// The last request's libcurl result: CURLE_OK, or why it failed.
    CURLcode result = CURLE_OK;
    /// libcurl's detailed text for a failed request ("" after success).
    std::string error_detail;
    /// The last response's code, after redirects (0 when none came).
    long response_code = 0;
    long redirect_count = 0;
    /// The URL finally asked, after redirects.
    std::string final_url;
    /// The Content-Length that the last response announced, or -1.
    curl_off_t content_length = -1;
    /// The value of the last response's ETag header as libcurl read it, with
    /// no regard to the form that the cache records; "" when it sent none.
    std::string entity_tag_value;
    /// Body bytes received, time to the first byte and whole time (µs).
    curl_off_t bytes_received = 0;
    curl_off_t first_byte_microseconds = 0;
    curl_off_t total_microseconds = 0;
    /// The certificate verification result (an X509_V_ERR_* value; 0 when
    /// the chain verified or no TLS was spoken).
    long certificate_verify_result = 0;
    /// The server's certificates as PEM, leaf first, after
    /// TransferDetails::keep() and a request that made a TLS connection.
    std::vector<std::string> certificates;
};

/// The details that libcurl keeps of a download's requests only when asked:
/// its error text (in a buffer that this object owns, so it must outlive the
/// download's handle) and the server's certificate chain.
class TransferDetails {
  public:
    /// From now on, keeps libcurl's error detail and the certificate chain of
    /// every request on `download`'s handle. False when libcurl refuses; the
    /// transfer itself is unchanged.
    bool keep(const AgentDownload& download);

    /// What libcurl knows of `download`'s last request (see TransferInfo).
    TransferInfo of(const AgentDownload& download) const;

  private:
    std::vector<char> error_buffer_;
};
