// Facts about how this bootstrap was built, kept in the executable so that
// tools/make-installer can tell a bootstrap of ours from any other program
// and `make-installer inspect` can say what an installer ships. The
// bootstrap itself never reads them: it interprets no option.
#pragma once

/// The first line of the build facts, a line of its own in the executable;
/// tools/make-installer looks for it.
#define QZ_BUILD_INFO_MARKER "qz-bootstrap-build-info-1"
/// The line that ends them.
#define QZ_BUILD_INFO_END "end-qz-bootstrap-build-info"

/// "\n" QZ_BUILD_INFO_MARKER "\n", then one "key=value\n" line each for
/// version, commit, libcurl and openssl, then QZ_BUILD_INFO_END "\n". Kept in
/// its own section, .qz_build_info, which stripping leaves in place.
extern const char bootstrap_build_info[];
