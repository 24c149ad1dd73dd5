/*
 * Turns a PEM certificate into plain values that a table row can show, with the date arithmetic
 * and wording around them. read_certificate() lets libcrypto parse the text and hands back the
 * expiry as a time_t, the form that days_until() and utc_text() take. The functions keep no state
 * between calls.
 */
#include "certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

constexpr long seconds_per_day = 24 * 60 * 60;

}  // namespace

std::optional<CertificateFacts> read_certificate(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!input) {
        return std::nullopt;
    }
    std::unique_ptr<X509, X509Free> certificate(
        PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        return std::nullopt;
    }
    std::tm expiry{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &expiry) != 1) {
        return std::nullopt;
    }
    CertificateFacts facts;
    // The broken-down time is in UTC, so timegm() converts it; mktime() would shift it by the
    // local time zone.
    facts.expires = timegm(&expiry);
    std::unique_ptr<BIO, BioFree> name(BIO_new(BIO_s_mem()));
    // The subject is optional: if printing it fails, it stays empty and the expiry is still
    // returned.
    if (name && X509_NAME_print_ex(name.get(), X509_get_subject_name(certificate.get()), 0,
                                   XN_FLAG_RFC2253) >= 0) {
        char* text = nullptr;
        // `text` points into the BIO's own buffer, which has no terminating NUL, so it is copied
        // by length while `name` lives.
        const long length = BIO_get_mem_data(name.get(), &text);
        if (text != nullptr && length > 0) {
            facts.subject.assign(text, static_cast<std::size_t>(length));
        }
    }
    return facts;
}

long days_until(std::time_t expires, std::time_t now) {
    // For -86400 the division below gives -(172799 / 86400) = -1, and for -86401 it gives -(172800
    // / 86400) = -2.
    const long seconds = static_cast<long>(expires - now);
    // Rounded down for past times too: an hour ago is day -1, not day 0.
    return seconds >= 0 ? seconds / seconds_per_day
                        : -((-seconds + seconds_per_day - 1) / seconds_per_day);
}

std::string utc_text(std::time_t when) {
    std::tm parts{};
    if (gmtime_r(&when, &parts) == nullptr) {
        return "?";
    }
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return "?";
    }
    return text;
}

std::string verification_error_text(long result) {
    return X509_verify_cert_error_string(result);
}
