#include "download/ca_bundle.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "host/file.h"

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

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

/// Whether `name` is one that OpenSSL looks a CA certificate up by in a
/// hashed directory: the subject's hash as eight lower-case hex digits, a
/// dot and a decimal count ("5ad8a5d6.0"). CRLs (".r0") are not read: the
/// download does not check revocation.
bool is_hashed_name(const char* name) {
    std::size_t i = 0;
    for (; i < 8; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])) &&
            (name[i] < 'a' || name[i] > 'f')) {
            return false;
        }
    }
    if (name[i++] != '.' || name[i] == '\0') {
        return false;
    }
    for (; name[i] != '\0'; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

/// Appends the regular file `name` in `at` to `*named`; "" when it did, else
/// why not (errno set as open_regular_file() sets it). A line feed follows,
/// so that a file without a last one cannot run into the next one's first
/// line.
std::string append_certificates(int at, const std::string& name, std::string* named) {
    std::string why;
    const Descriptor file = open_regular_file(at, name, &why);
    if (!file) {
        return why;
    }
    // What was appended before stays within the bound (the check below).
    const std::size_t room = max_named_certificates_size - named->size();
    std::string text;
    if (!read_up_to(file.get(), room + 1, &text)) {
        return std::strerror(errno);
    }
    if (text.size() + 1 > room) {
        errno = EFBIG;
        return std::strerror(EFBIG);
    }
    named->append(text).append("\n");
    return std::string();
}

/// Appends the hashed files of `directory` to `*named`, in the order of their
/// names; "" when it did, else why not, with `*where` the file that failed
/// (or the directory). A link whose target is gone is passed over.
std::string append_directory(const std::string& directory, std::string* named, std::string* where) {
    *where = directory;
    const int fd =
        open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const std::unique_ptr<DIR, DirectoryCloser> listing(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!listing) {
        const std::string why = std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return why;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(listing.get())) {
        if (is_hashed_name(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string why = append_certificates(dirfd(listing.get()), name, named);
        if (!why.empty() && errno != ENOENT) {
            *where = directory + "/" + name;
            return why;
        }
    }
    return std::string();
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
    const std::string directories = environment_value(certificate_directory_variable);
    trusted->file = file.empty() ? system_ca_bundle() : file;
    trusted->directories = directories;
    trusted->named.reset();
    if (file.empty() && directories.empty()) {
        return true;
    }
    // Read here, once, so that what is trusted is what was checked.
    std::string named;
    if (!file.empty()) {
        const std::string reason = append_certificates(AT_FDCWD, file, &named);
        if (!reason.empty()) {
            report_unreadable(report, certificate_file_variable, "file", file, reason);
            return false;
        }
    } else {
        // The system's own bundle still counts beside the directories, as it
        // would for libcurl; when it cannot be read, the directories alone do.
        append_certificates(AT_FDCWD, trusted->file, &named);
    }
    std::size_t start = 0;
    while (start <= directories.size() && !directories.empty()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const std::string directory = directories.substr(start, end - start);
        // An empty element, as in "a::b", names nothing and is skipped, as OpenSSL does.
        if (!directory.empty()) {
            std::string where;
            const std::string reason = append_directory(directory, &named, &where);
            if (!reason.empty()) {
                report_unreadable(report, certificate_directory_variable, "directory", where,
                                  reason);
                return false;
            }
        }
        start = end + 1;
    }
    trusted->named = std::move(named);
    return true;
}
