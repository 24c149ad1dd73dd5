#include "bootstrap/bootstrap.h"

#include <stdlib.h>

#include "agent/launch.h"
#include "agent/provision.h"
#include "bootstrap/constants.h"
#include "host/executable.h"
#include "host/interrupt.h"
#include "host/scratch_directory.h"
#include "payload/agent_url.h"
#include "payload/payload.h"

namespace {

std::string choose_work_directory(const std::string& scratch_path) {
    // Test mode keeps the unpacked payload beside the executable; only the
    // variable's presence counts.
    if (scratch_path.empty() || getenv(test_mode_variable) != nullptr) {
        return executable_directory();
    }
    return scratch_path;
}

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

    const std::string entry_script = provision_agent(work_directory, agent_url, report);
    if (entry_script.empty() || interrupted_by() != 0) {
        return -1;
    }

    if (!launch_agent(entry_script, work_directory, argc, argv, report) || interrupted_by() != 0) {
        report("Application install was not successful.", true);
        return -1;
    }
    return 0;
}

}  // namespace

int run_bootstrap(int argc, const char* const* argv, ReportFn report) {
    const ScratchDirectory scratch;
    return run_in(choose_work_directory(scratch.path()), argc, argv, report);
}
