#include "agent/unpack.h"

#include <sys/stat.h>

#include <exception>

#include "host/command.h"

bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          const std::string& tool, ReportFn report) {
    struct stat info;
    if (stat(archive_path.c_str(), &info) != 0) {
        return false;
    }
    int status = -1;
    try {
        status = run_command(shell_quote(tool) + " -qq -o " + shell_quote(archive_path) + " -d " +
                                 shell_quote(destination),
                             unzip_command_options());
    } catch (const std::exception&) {
        // Running out of memory while building the command is a failed start,
        // which the caller reports.
        return false;
    }
    if (status != 0) {
        report("Failed to unzip the install agent", true);
        return false;
    }
    return true;
}
