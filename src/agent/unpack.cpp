#include "agent/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "host/command.h"
#include "host/file.h"
#include "host/interrupt.h"
#include "payload/payload_size.h"
#include "payload/zip_directory.h"

namespace {

const char* const unzip_program = "unzip";
const char* const unpacking_the_agent = "unpack the install agent";
const char* const unzip_failed = "Failed to unzip the install agent";

// unzip's exit codes (its manual, "DIAGNOSTICS") that mean a damaged or cut
// archive, and a failed write.
bool means_damaged(int code) {
    return code == 2 || code == 3 || code == 9 || code == 51;
}
const int unzip_disk_full = 50;

bool exited_with(int status, int* code) {
    if (ended_by_signal(status)) {
        return false;
    }
    *code = exit_code(status);
    return true;
}

/// Where the destination's room is measured: the directory itself, or the
/// one that unzip will create it in.
std::string measured_directory(const std::string& destination) {
    struct stat info;
    if (stat(destination.c_str(), &info) == 0) {
        return destination;
    }
    const std::size_t slash = destination.rfind('/');
    return slash == std::string::npos ? "." : destination.substr(0, slash == 0 ? 1 : slash);
}

void report_damaged(ReportFn report, int code) {
    report("Error: The install agent archive is damaged or incomplete (unzip exit code " +
               std::to_string(code) +
               ").\nRun the installer again; if this happens again, contact the vendor of this "
               "software.",
           true);
}

bool short_of_room(const std::string& directory, const ArchiveTotals& totals,
                   unsigned long long* available, unsigned long long* needed) {
    const std::optional<unsigned long long> free = free_bytes(directory);
    if (!free) {
        return false;
    }
    *available = *free;
    *needed = bytes_needed(totals, block_size(directory));
    return *needed > *available;
}

}  // namespace

bool unpack_agent_archive_from(int archive_fd, const std::string& destination,
                               const RoomPlace& place, ReportFn report) {
    // The archive's own directory, read in process from the descriptor that
    // unzip then reads, says whether it is whole and how much it unpacks
    // to, before anything is written.
    ArchiveTotals totals;
    bool measured = false;
    int code = 0;
    {
        const ZipDirectory directory = read_zip_directory(archive_fd);
        if (directory.verdict == ZipVerdict::complete) {
            totals = directory.totals;
            measured = true;
        } else if (directory.verdict != ZipVerdict::unreadable) {
            report_damaged(report, unzip_exit_code_for(directory.verdict));
            return false;
        }
    }
    const std::string directory = measured_directory(destination);
    unsigned long long available = 0;
    unsigned long long needed = 0;
    if (measured && short_of_room(directory, totals, &available, &needed)) {
        report(not_enough_room(place, unpacking_the_agent, needed, available), true);
        return false;
    }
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
    if (status == 0) {
        return true;
    }
    if (exited_with(status, &code)) {
        // Exit code 50 is any failed write; call it a full disk only when
        // the place is out of room now.
        if (code == unzip_disk_full && measured &&
            short_of_room(directory, totals, &available, &needed)) {
            report(ran_out_of_room(place, unpacking_the_agent), true);
            return false;
        }
        if (means_damaged(code)) {
            report_damaged(report, code);
            return false;
        }
    }
    report(unzip_failed, true);
    return false;
}

bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          const RoomPlace& place, ReportFn report) {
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
    return unpack_agent_archive_from(archive.get(), destination, place, report);
}
