// Where the running system keeps its CA certificates.
#pragma once

#include <string>

/// The first existing of the CA bundle files that the common distributions
/// keep (Debian and Ubuntu, Fedora and RHEL, openSUSE, Alpine). When none
/// exists, the first of them anyway: the TLS check then fails with the
/// library's own error rather than going ahead unverified.
std::string system_ca_bundle();
