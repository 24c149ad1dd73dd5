// Which CA certificates the download trusts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "report.h"

/// The first existing of the CA bundle files that the common distributions
/// keep (Debian and Ubuntu, Fedora and RHEL, openSUSE, Alpine). When none
/// exists, the first of them anyway: the TLS check then fails with the
/// library's own error rather than going ahead unverified.
std::string system_ca_bundle();

/// Where the certificates that verify a server come from.
struct TrustedCertificates {
    /// A PEM file of CA certificates; never empty.
    std::string file;
    /// Hashed certificate directories separated by ':', or "" to leave the
    /// library's own setting.
    std::string directories;
    /// The certificates of `file` and `directories` when the user named
    /// either, read here (CURLOPT_CAINFO_BLOB, in place of both); none when
    /// the user named neither: the library then reads `file`
    /// (CURLOPT_CAINFO) and its own directory.
    std::optional<std::string> named;
};

/// The most that the certificates read for TrustedCertificates::named may
/// take together: far more than any CA bundle, and a bound on the memory
/// and time that a wrong name (a huge file) can cost.
constexpr std::size_t max_named_certificates_size = 64 * 1024 * 1024;

/// As OpenSSL-based programs do: $SSL_CERT_FILE, when set and not empty,
/// replaces system_ca_bundle(), and $SSL_CERT_DIR, when set and not empty,
/// names the certificate directories, whose hashed files (`<hash>.<n>`)
/// are read as OpenSSL would look them up. What the user named is read here,
/// each file through a descriptor opened without blocking and only when it
/// is a regular file, so that no FIFO or device (nor one put in a file's
/// place after it was checked) can hold the download; a link whose target
/// is gone is passed over, as OpenSSL does. Returns false after reporting
/// one message when a named file or directory, or a file in one, cannot be
/// read, so that a mistyped name never leaves the download with other trust
/// than the user asked for.
bool choose_trusted_certificates(TrustedCertificates* trusted, ReportFn report);
