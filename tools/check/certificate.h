// What the checker says about a server's TLS certificate, read with libcrypto.
#pragma once

#include <ctime>
#include <optional>
#include <string>

/// The facts of one certificate that a release engineer acts on.
struct CertificateFacts {
    /// The subject, as in RFC 2253 ("CN=downloads.example,O=...").
    std::string subject;
    /// When it stops being valid (notAfter), as seconds since the epoch.
    std::time_t expires = 0;
};

/// The facts of the first certificate in the PEM text `pem`; nullopt when it
/// holds none that libcrypto can read.
std::optional<CertificateFacts> read_certificate(const std::string& pem);

/// Whole days from `now` until `expires`, rounded down (negative once past).
long days_until(std::time_t expires, std::time_t now);

/// `when` as "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_text(std::time_t when);

/// OpenSSL's text for a certificate verification result (X509_V_ERR_*),
/// such as "unable to get local issuer certificate".
std::string verification_error_text(long result);
