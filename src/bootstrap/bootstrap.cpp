#include "bootstrap/bootstrap.h"

#include <stdlib.h>

#include <optional>

#include "agent/agent_signature.h"
#include "agent/launch.h"
#include "agent/provision.h"
#include "host/executable.h"
#include "host/interrupt.h"
#include "host/path.h"
#include "host/scratch_directory.h"
#include "host/trace.h"
#include "installer_names.h"
#include "payload/agent_url.h"
#include "payload/payload.h"
#include "shown_text.h"

namespace {

/// Test mode: unpack beside the executable and keep it; only presence counts.
constexpr char test_mode_variable[] = "__QZ_BOOTSTRAP_INSTALLER_UNITTEST__";

/// The code reported when the payload's unpacking was interrupted.
const int payload_interrupted_code = 201;

/// False when the payload step stopped the run; reports the 201 failure,
/// which the step leaves to us.
bool payload_step_succeeded(PayloadResult result, ReportFn report) {
    switch (result) {
        case PayloadResult::unpacked:
            return true;
        case PayloadResult::interrupted:
            report("Internal error: Failed to initialize application installer (" +
                       std::to_string(payload_interrupted_code) + ")",
                   true);
            return false;
        case PayloadResult::failed:
            return false;
    }
    return false;
}

/// The body of run_bootstrap(), so that the scratch directory is released on
/// every way out after the step's own messages. `place` is where the work
/// directory lies, for the payload step's messages.
int run_in(const std::string& work_directory, const WritePlace& place, const PayloadFacts& payload,
           int argc, const char* const* argv, ReportFn report) {
    if (!payload_step_succeeded(unpack_payload(payload, work_directory, place, report), report)) {
        return -1;
    }
    if (interrupted_by() != 0) {
        return -1;
    }

    const std::string agent_url = read_agent_url(join_path(work_directory, url_file_name), report);
    // Read whether or not the agent is carried: a damaged key means a damaged
    // installer, which should not run at all.
    std::optional<PublicKey> agent_key;
    if (!read_agent_key(join_path(work_directory, agent_key_file_name), &agent_key, report)) {
        return -1;
    }
    // The signature of the agent current when the installer was made: no
    // older agent is accepted, even on a first run.
    std::optional<std::uint64_t> oldest_signing_time;
    if (agent_key &&
        !read_carried_signing_time(work_directory + path_separator + carried_signature_file_name,
                                   *agent_key, &oldest_signing_time, report)) {
        return -1;
    }

    // Alive until the agent has ended: it holds the cache that the agent runs from.
    const std::optional<ProvisionedAgent> agent =
        provision_agent(work_directory, place, payload.carried_agent, agent_url, agent_key, report,
                        oldest_signing_time);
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
    // What the payload needs is read before the scratch directory is made,
    // so that a payload carrying an agent gets a place that lets it run.
    const std::string payload_path = running_executable_file();
    PayloadFacts payload;
    if (!payload_step_succeeded(inspect_payload(payload_path, &payload, report), report) ||
        interrupted_by() != 0) {
        return -1;
    }
    trace("payload: " + shown_text(payload_path) + ", " +
          std::to_string(payload.directory.totals.files) + " members, " +
          std::to_string(payload.directory.totals.bytes) + " bytes unpacked" +
          (payload.carried_agent.empty()
               ? ", no agent carried"
               : ", carries the install agent as " + shown_text(payload.carried_agent)));
    const ScratchDirectory scratch(!payload.carried_agent.empty());
    // Test mode keeps the unpacked payload beside the executable; only the
    // variable's presence counts.
    if (getenv(test_mode_variable) != nullptr) {
        const std::string directory = executable_directory();
        return run_in(directory, WritePlace(directory), payload, argc, argv, report);
    }
    // Never beside the executable otherwise: whoever can write there (or
    // planted an archive there) would choose the agent that runs.
    const WritePlace place(scratch.parent(), scratch.tmpdir_refusal());
    if (scratch.path().empty()) {
        report("Error: Could not create a private working directory in " +
                   shown_text(scratch.parent()) +
                   ". Free some space there and rerun the installer." +
                   (place.tmpdir_refusal.empty() ? "" : "\n" + place.tmpdir_refusal),
               true);
        return -1;
    }
    return run_in(scratch.path(), place, payload, argc, argv, report);
}
