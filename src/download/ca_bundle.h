// Which CA certificates the download trusts.
#pragma once

#include <string>

#include "report.h"

/// The first existing of the CA bundle files that the common distributions
/// keep (Debian and Ubuntu, Fedora and RHEL, openSUSE, Alpine). When none
/// exists, the first of them anyway: the TLS check then fails with the
/// library's own error rather than going ahead unverified.
std::string system_ca_bundle();

/// Where the certificates that verify a server come from.
struct TrustedCertificates {
    /// A PEM file of CA certificates (CURLOPT_CAINFO); never empty.
    std::string file;
    /// Hashed certificate directories separated by ':' (CURLOPT_CAPATH), or
    /// "" to leave the library's own setting.
    std::string directories;
};

/// As OpenSSL-based programs do: $SSL_CERT_FILE, when set and not empty,
/// replaces system_ca_bundle(), and $SSL_CERT_DIR, when set and not empty,
/// names the certificate directories. Returns false after reporting one
/// message when a named file or directory cannot be read, so that a
/// mistyped name never leaves the download with other trust than the user
/// asked for.
bool choose_trusted_certificates(TrustedCertificates* trusted, ReportFn report);
