#include "download/ca_bundle.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "shown_text.h"

namespace {

const char* const ca_bundle_locations[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, others
};

const char* const certificate_file_variable = "SSL_CERT_FILE";
const char* const certificate_directory_variable = "SSL_CERT_DIR";

/// The variable's value, or "" when it is unset.
std::string environment_value(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : std::string();
}

/// "" when `path` opens for reading as what it should be, else why not.
/// Opening rather than access() also catches a directory named as the file;
/// without blocking, so that a FIFO named as the file (whose open would wait
/// for a writer, and whose read by the TLS library would never end) is told
/// as what it is instead of stopping the run for good.
std::string unreadable_reason(const std::string& path, bool want_directory) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                                          (want_directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        return std::strerror(errno);
    }
    struct stat info;
    const int status = fstat(fd, &info);
    close(fd);
    if (status != 0 || want_directory) {
        return status != 0 ? std::strerror(errno) : std::string();
    }
    if (S_ISDIR(info.st_mode)) {
        return std::strerror(EISDIR);
    }
    return S_ISREG(info.st_mode) ? std::string() : "not a regular file";
}

void report_unreadable(ReportFn report, const char* variable, const char* what,
                       const std::string& path, const std::string& reason) {
    report(std::string("Error: The CA certificate ") + what + " named by " + variable +
               " cannot be read: " + shown_text(path) + " (" + reason + ").\n\nSet " + variable +
               " to a readable " + what + ", or unset it, and rerun the installer.",
           true);
}

}  // namespace

std::string system_ca_bundle() {
    for (const char* location : ca_bundle_locations) {
        if (access(location, R_OK) == 0) {
            return location;
        }
    }
    return ca_bundle_locations[0];
}

bool choose_trusted_certificates(TrustedCertificates* trusted, ReportFn report) {
    const std::string file = environment_value(certificate_file_variable);
    if (!file.empty()) {
        const std::string reason = unreadable_reason(file, false);
        if (!reason.empty()) {
            report_unreadable(report, certificate_file_variable, "file", file, reason);
            return false;
        }
        trusted->file = file;
    } else {
        trusted->file = system_ca_bundle();
    }

    const std::string directories = environment_value(certificate_directory_variable);
    std::size_t start = 0;
    while (start <= directories.size() && !directories.empty()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const std::string directory = directories.substr(start, end - start);
        // An empty element, as in "a::b", names nothing and is skipped, as OpenSSL does.
        if (!directory.empty()) {
            const std::string reason = unreadable_reason(directory, true);
            if (!reason.empty()) {
                report_unreadable(report, certificate_directory_variable, "directory", directory,
                                  reason);
                return false;
            }
        }
        start = end + 1;
    }
    trusted->directories = directories;
    return true;
}
