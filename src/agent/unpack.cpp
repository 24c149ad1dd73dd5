#include "agent/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "host/command.h"
#include "host/file.h"
#include "host/interrupt.h"

namespace {

const char* const unzip_program = "unzip";
const char* const unzip_failed = "Failed to unzip the install agent";

}  // namespace

bool unpack_agent_archive_from(int archive_fd, const std::string& destination, ReportFn report) {
    int status = -1;
    try {
        // Our own descriptor, as unzip can open it: the payload step reads
        // the running file through /proc/<pid>/exe in the same way.
        const std::string archive =
            "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(archive_fd);
        status =
            run_command(unzip_program, {unzip_program, "-qq", "-o", archive, "-d", destination},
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
        report(unzip_failed, true);
        return false;
    }
    return true;
}

bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          ReportFn report) {
    // Non-blocking, so that a FIFO in its place cannot stall the open.
    const Descriptor archive(
        open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!archive && errno == ENOENT) {
        return false;
    }
    struct stat info;
    if (!archive || fstat(archive.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        report(unzip_failed, true);
        return false;
    }
    return unpack_agent_archive_from(archive.get(), destination, report);
}
