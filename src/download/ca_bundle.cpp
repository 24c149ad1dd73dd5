#include "download/ca_bundle.h"

#include <unistd.h>

namespace {

const char* const ca_bundle_locations[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, others
};

}  // namespace

std::string system_ca_bundle() {
    for (const char* location : ca_bundle_locations) {
        if (access(location, R_OK) == 0) {
            return location;
        }
    }
    return ca_bundle_locations[0];
}
