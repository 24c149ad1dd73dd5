#include "agent/launch.h"

#include <exception>

#include "host/command.h"
#include "installer_names.h"

bool launch_agent(const std::string& entry_script, const std::string& work_directory, int argc,
                  const char* const* argv, ReportFn report) {
    int status = -1;
    try {
        const std::string bundle = work_directory + path_separator + bundle_file_name;
        std::string command =
            "sh " + shell_quote(entry_script) + " -installbundle " + shell_quote(bundle);
        if (argc > 1) {
            command += " " + join_arguments(argc, argv);
        }
        // The agent may prompt the user and must hear Ctrl-C from the terminal.
        CommandOptions options;
        options.interactive = true;
        status = run_command(command, options);
    } catch (const std::exception&) {
        report("Failed to start the install agent", true);
        return false;
    }
    return status == 0;
}
