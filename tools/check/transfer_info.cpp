/*
 * Prepares a download's curl handle before its requests, then reads back what the last one left
 * there. keep() has to come before the request, or of() finds no error text and no certificates;
 * the other fields need no preparation. A null handle makes keep() return false and of() report
 * CURLE_FAILED_INIT.
 */
#include "transfer_info.h"

#include <cstring>

bool TransferDetails::keep(const AgentDownload& download) {
    CURL* const curl = download.transfer_handle();
    if (curl == nullptr) {
        return false;
    }
    // libcurl stores this pointer, not a copy, and writes through it during later transfers, so
    // the buffer needs the full CURL_ERROR_SIZE and must not be reallocated.
    error_buffer_.assign(CURL_ERROR_SIZE, '\0');
    return curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer_.data()) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L) == CURLE_OK;
}

TransferInfo TransferDetails::of(const AgentDownload& download) const {
    TransferInfo info;
    CURL* const curl = download.transfer_handle();
    if (curl == nullptr) {
        info.result = CURLE_FAILED_INIT;
        return info;
    }
    info.result = download.last_result();
    if (!error_buffer_.empty()) {
        info.error_detail = error_buffer_.data();
    }
    // Each getinfo leaves its field at the default when libcurl has no answer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &info.response_code);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &info.redirect_count);
    const char* final_url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK &&
        final_url != nullptr) {
        info.final_url = final_url;
    }
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &info.content_length);
    curl_header* header = nullptr;
    // Request -1 selects the last request of a redirect chain, so a tag sent by an earlier hop is
    // not taken.
    if (curl_easy_header(curl, "ETag", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
        info.entity_tag_value = header->value;
    }
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &info.bytes_received);
    curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &info.first_byte_microseconds);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &info.total_microseconds);
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &info.certificate_verify_result);
    curl_certinfo* chain = nullptr;
    // The chain belongs to libcurl, so the text is copied out.
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &chain) == CURLE_OK && chain != nullptr) {
        static const char pem_field[] = "Cert:";
        for (int i = 0; i < chain->num_of_certs; ++i) {
            for (const curl_slist* field = chain->certinfo[i]; field != nullptr;
                 field = field->next) {
                // sizeof counts the closing NUL; without it the prefix is 5 characters, and
                // "Cert:-----BEGIN" gives "-----BEGIN".
                if (std::strncmp(field->data, pem_field, sizeof pem_field - 1) == 0) {
                    info.certificates.emplace_back(field->data + sizeof pem_field - 1);
                }
            }
        }
    }
    return info;
}
