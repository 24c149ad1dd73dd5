#include "download/ca_bundle.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

/// 0 when `path` opens for reading as what it should be, else an errno value.
/// Opening rather than access() also catches a directory named as the file.
int readability_error(const std::string& path, bool want_directory) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (want_directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        return errno;
    }
    struct stat info;
    const bool is_directory = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    close(fd);
    if (!want_directory && is_directory) {
        return EISDIR;
    }
    return 0;
}

void report_unreadable(ReportFn report, const char* variable, const char* what,
                       const std::string& path, int error) {
    report(std::string("Error: The CA certificate ") + what + " named by " + variable +
               " cannot be read: " + path + " (" + std::strerror(error) + ").\n\nSet " + variable +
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
        if (const int error = readability_error(file, false)) {
            report_unreadable(report, certificate_file_variable, "file", file, error);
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
            if (const int error = readability_error(directory, true)) {
                report_unreadable(report, certificate_directory_variable, "directory", directory,
                                  error);
                return false;
            }
        }
        start = end + 1;
    }
    trusted->directories = directories;
    return true;
}
