// One run of the installer, from unpacking the payload to the agent's exit.
#pragma once

#include "report.h"

/// Checks what the payload needs, unpacks it into a fresh scratch directory
/// under $TMPDIR or /tmp (or beside the executable in test mode; without test
/// mode, a scratch directory that cannot be made is reported and fails the
/// run), reads the agent URL,
/// provisions the install agent and runs it on the bundle with argv[1..].
/// Returns 0 when the agent succeeded, -1 after reporting any failure. The
/// scratch directory is gone when it returns.
int run_bootstrap(int argc, const char* const* argv, ReportFn report);
