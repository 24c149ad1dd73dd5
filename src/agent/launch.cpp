#include "agent/launch.h"

#include <exception>
#include <vector>

#include "host/command.h"
#include "host/path.h"
#include "installer_names.h"

namespace {

/// The shell that runs the agent's entry script; a fixed path, so that no
/// PATH of the user's decides what interprets it.
const char* const agent_shell = "/bin/sh";

}  // namespace

bool launch_agent(const std::string& entry_script, const std::string& work_directory, int argc,
                  const char* const* argv, ReportFn report) {
    int status = -1;
    try {
        std::vector<std::string> arguments = {"sh", entry_script, "-installbundle",
                                              join_path(work_directory, bundle_file_name)};
        // A trace shows ours and counts the user's, which may hold secrets.
        const std::size_t ours = arguments.size();
        for (int i = 1; i < argc; ++i) {
            arguments.emplace_back(argv[i]);
        }
        // The agent may prompt the user and hears Ctrl-C from the terminal.
        status = run_command(agent_shell, arguments, ours);
    } catch (const std::exception&) {
        report("Failed to start the install agent", true);
        return false;
    }
    return status == 0;
}
