#include "bootstrap/bootstrap.h"

#include <stdlib.h>

#include <optional>

#include "agent/launch.h"
#include "agent/provision.h"
#include "bootstrap/constants.h"
#include "host/executable.h"
#include "host/interrupt.h"
#include "host/scratch_directory.h"
#include "payload/agent_url.h"
#include "payload/payload.h"

namespace {

/// The body of run_bootstrap(), so that the scratch directory is released on
/// every way out after the step's own messages.
int run_in(const std::string& work_directory, int argc, const char* const* argv, ReportFn report) {
    const int payload_result = extract_payload(work_directory);
    if (payload_result != 0) {
        report("Internal error: Failed to initialize application installer (" +
                   std::to_string(payload_result) + ")",
               true);
        return -1;
    }
    if (interrupted_by() != 0) {
        return -1;
    }

    const std::string agent_url =
        read_agent_url(work_directory + path_separator + url_file_name, report);

    // Alive until the agent has ended: it holds the cache that the agent runs from.
    const std::optional<ProvisionedAgent> agent =
        provision_agent(work_directory, agent_url, report);
    if (!agent || interrupted_by() != 0) {
        return -1;
    }

    if (!launch_agent(agent->entry_script, work_directory, argc, argv, report) ||
        interrupted_by() != 0) {
        report("Application install was not successful.", true);
        return -1;
    }
    return 0;
}

}  // namespace

int run_bootstrap(int argc, const char* const* argv, ReportFn report) {
    const ScratchDirectory scratch;
    // Test mode keeps the unpacked payload beside the executable; only the
    // variable's presence counts.
    if (getenv(test_mode_variable) != nullptr) {
        return run_in(executable_directory(), argc, argv, report);
    }
    // Never beside the executable otherwise: whoever can write there (or
    // planted an archive there) would choose the agent that runs.
    if (scratch.path().empty()) {
        report(
            "Error: Could not create a private working directory in /tmp. Free some space "
            "there and rerun the installer.",
            true);
        return -1;
    }
    return run_in(scratch.path(), argc, argv, report);
}
