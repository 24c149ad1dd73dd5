#include "bootstrap/build_info.h"

#include <curl/curlver.h>
#include <openssl/opensslv.h>

// Written at build time by cmake/SourceCommit.cmake.
#include "source_commit.h"

#ifndef QZ_BOOTSTRAP_VERSION
#error "QZ_BOOTSTRAP_VERSION must be defined by the build"
#endif

// `used` keeps the array although no code reads it, and the leading line
// break puts the marker on a line of its own whatever precedes the section.
// The versions are those of the headers compiled against: for the portable
// build they are the libraries linked in.
extern const char bootstrap_build_info[] __attribute__((used, section(".qz_build_info"))) =
    "\n" QZ_BUILD_INFO_MARKER
    "\n"
    "version=" QZ_BOOTSTRAP_VERSION
    "\n"
    "commit=" QZ_SOURCE_COMMIT
    "\n"
    "libcurl=" LIBCURL_VERSION
    "\n"
    "openssl=" OPENSSL_VERSION_TEXT "\n" QZ_BUILD_INFO_END "\n";
