#include "agent/unpack.h"

#include <sys/stat.h>

#include <exception>

#include "host/command.h"
#include "host/interrupt.h"

namespace {

const char* const unzip_program = "unzip";

}  // namespace

bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          ReportFn report) {
    struct stat info;
    if (stat(archive_path.c_str(), &info) != 0) {
        return false;
    }
    int status = -1;
    try {
        status = run_command(unzip_program,
                             {unzip_program, "-qq", "-o", archive_path, "-d", destination},
                             unzip_command_options());
    } catch (const std::exception&) {
        // Running out of memory while building the command is a failed start,
        // which the caller reports.
        return false;
    }
    if (interrupted_by() != 0) {
        // unzip exits with a code of its own when it is interrupted.
        return false;
    }
    if (status != 0) {
        report("Failed to unzip the install agent", true);
        return false;
    }
    return true;
}
