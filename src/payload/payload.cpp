#include "payload/payload.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "host/command.h"
#include "host/executable.h"
#include "host/interrupt.h"
#include "installer_names.h"
#include "payload/payload_size.h"

namespace {

const char* const unzip_program = "unzip";

// unzip's exit codes (its manual, "DIAGNOSTICS").
const int unzip_format_error = 2;
const int unzip_severe_format_error = 3;
const int unzip_archive_not_found = 9;
const int unzip_no_matching_files = 11;
const int unzip_disk_full = 50;
const int unzip_unexpected_end = 51;
// Not one of unzip's: exit code 50 when room is not what was missing.
const int unzip_write_failed = -50;
// Not one of unzip's either: any code that has no message of its own.
const int unzip_other_failure = -1;
// The shell's status for a command it could not find.
const int shell_command_not_found = 127;

const unsigned long long megabyte = 1000 * 1000;

/// True when `name` is an executable regular file in a directory of PATH (or
/// of the system's default search path when PATH is unset), as the shell
/// would find it. An empty PATH element is the current directory.
bool on_search_path(const std::string& name) {
    const char* variable = getenv("PATH");
    std::string search_path;
    if (variable != nullptr) {
        search_path = variable;
    } else {
        const std::size_t length = confstr(_CS_PATH, nullptr, 0);
        if (length > 0) {
            std::string buffer(length, '\0');
            confstr(_CS_PATH, &buffer[0], length);
            search_path = buffer.c_str();
        }
    }
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos) {
            end = search_path.size();
        }
        const std::string directory = search_path.substr(start, end - start);
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string in_megabytes(unsigned long long bytes, bool round_up) {
    const unsigned long long whole = bytes / megabyte;
    const bool part = bytes % megabyte != 0;
    return std::to_string(round_up && part ? whole + 1 : whole) + " MB";
}

void report_missing_unzip(ReportFn report) {
    report(
        "Error: The installer needs the unzip program to unpack itself, and it was not found.\n"
        "Install the unzip package, for example with your package manager, and run the installer "
        "again.",
        true);
}

std::string room_advice() {
    return "Free some space there, or set TMPDIR to a directory with more room, and run the "
           "installer again.";
}

/// The message for unzip's exit code `code` from a run on the payload.
void report_unzip_failure(ReportFn report, int code, const std::string& place) {
    // Reading the payload's directory writes nothing: no place, no room to blame.
    const bool wrote_nothing = place.empty();
    switch (wrote_nothing && code == unzip_disk_full ? unzip_other_failure : code) {
        case unzip_format_error:
        case unzip_severe_format_error:
        case unzip_archive_not_found:
        case unzip_unexpected_end:
            report("Error: The installer file is damaged or incomplete (unzip exit code " +
                       std::to_string(code) +
                       ").\nDownload the installer again and run the new copy.",
                   true);
            return;
        case unzip_disk_full:
            report("Error: Not enough free space in " + place + " to unpack the installer.\n" +
                       room_advice(),
                   true);
            return;
        case shell_command_not_found:
            report_missing_unzip(report);
            return;
        case unzip_write_failed:
            report("Error: unzip could not write the installer's files in " + place +
                       " (exit code 50).\nCheck that you may write there, and run the installer "
                       "again.",
                   true);
            return;
        default:
            report("Error: unzip could not unpack the installer (exit code " +
                       std::to_string(code) +
                       ").\nRun the installer again; if this happens again, download it again.",
                   true);
            return;
    }
}

/// True when unzip lists a member that provisioning takes for a carried agent.
/// Its wait status goes to `*status`.
bool carries_agent(const std::string& archive_path, int* status) {
    const std::string pattern =
        std::string(local_archive_prefix) + "*" + std::string(local_archive_suffix);
    *status = run_command(unzip_program,
                          {unzip_program, "-Z1", archive_path, agent_archive_name, pattern},
                          unzip_command_options());
    return *status == 0;
}

}  // namespace

PayloadResult inspect_payload(const std::string& archive_path, PayloadFacts* facts,
                              ReportFn report) {
    if (archive_path.empty()) {
        report("Error: The installer cannot find its own file to unpack it (is /proc mounted?).",
               true);
        return PayloadResult::failed;
    }
    if (!on_search_path(unzip_program)) {
        report_missing_unzip(report);
        return PayloadResult::failed;
    }

    const int measure_status = measure_archive(archive_path, &facts->totals, &facts->measured);
    if (ended_by_signal(measure_status)) {
        return PayloadResult::ended_abnormally;
    }
    if (interrupted_by() != 0) {
        return PayloadResult::interrupted;
    }
    if (measure_status != 0) {
        // Where it would be unpacked is not known yet; a full disk cannot
        // be the cause of a failed read.
        report_unzip_failure(report, exit_code(measure_status), std::string());
        return PayloadResult::failed;
    }

    int listing_status = 0;
    facts->carries_agent = carries_agent(archive_path, &listing_status);
    if (ended_by_signal(listing_status)) {
        return PayloadResult::ended_abnormally;
    }
    if (interrupted_by() != 0) {
        return PayloadResult::interrupted;
    }
    if (!facts->carries_agent && exit_code(listing_status) != unzip_no_matching_files) {
        report_unzip_failure(report, exit_code(listing_status), std::string());
        return PayloadResult::failed;
    }
    return PayloadResult::unpacked;
}

PayloadResult unpack_payload(const std::string& archive_path, const PayloadFacts& facts,
                             const std::string& target_directory, const std::string& place,
                             ReportFn report) {
    struct statvfs file_system;
    if (statvfs(target_directory.c_str(), &file_system) == 0) {
        // The agent may run helper programs of its own from where it is
        // unpacked; on a noexec file system they would fail half-way.
        if (facts.carries_agent && (file_system.f_flag & ST_NOEXEC) != 0) {
            report("Error: " + place +
                       " does not allow running programs (it is mounted noexec), and the "
                       "installer runs its install agent from there.\nSet TMPDIR to a directory "
                       "on a file system that allows execution, and run the installer again.",
                   true);
            return PayloadResult::failed;
        }
        const unsigned long long block = file_system.f_frsize;
        const unsigned long long available =
            static_cast<unsigned long long>(file_system.f_bavail) * block;
        const unsigned long long needed = bytes_needed(facts.totals, block);
        if (facts.measured && needed > available) {
            report("Error: Not enough free space in " + place +
                       " to unpack the installer: " + in_megabytes(needed, true) + " needed, " +
                       in_megabytes(available, false) + " free.\n" + room_advice(),
                   true);
            return PayloadResult::failed;
        }
    }

    // unzip gives the same exit codes for a directory it may not write to as
    // for a full disk (50) or a damaged archive (2). Only the test mode's
    // directory beside the executable can be such a one; ours is private.
    if (access(target_directory.c_str(), W_OK | X_OK) != 0) {
        const int error = errno;
        report("Error: The installer cannot write to " + target_directory + " to unpack itself (" +
                   std::strerror(error) +
                   ").\nRun it where it can write, or as a user who may write there.",
               true);
        return PayloadResult::failed;
    }

    // -o: never ask before replacing a file (the test mode unpacks beside
    // the executable, over a previous run's files). No input: on a full disk
    // unzip asks "Continue? (y/n/^C)" whatever its options, and end of input
    // makes it stop with exit code 50 instead of going on with a cut file.
    const int status = run_command(
        unzip_program, {unzip_program, "-qq", "-o", archive_path, "-d", target_directory},
        unzip_command_options());
    // unzip exits with 80 when it is interrupted (and 1 or 2 for other
    // signals), which would read as a failure of its own: an interrupt that
    // arrived while it ran is the interrupt, whatever unzip made of it.
    if (ended_by_signal(status) || interrupted_by() != 0) {
        return PayloadResult::ended_abnormally;
    }
    if (status != 0) {
        int code = exit_code(status);
        // Exit code 50 is any failed write; call it a full disk only when
        // the file system is out of room now.
        if (code == unzip_disk_full && statvfs(target_directory.c_str(), &file_system) == 0 &&
            static_cast<unsigned long long>(file_system.f_bavail) * file_system.f_frsize >=
                bytes_needed(facts.totals, file_system.f_frsize)) {
            code = unzip_write_failed;
        }
        report_unzip_failure(report, code, place);
        return PayloadResult::failed;
    }
    return PayloadResult::unpacked;
}
