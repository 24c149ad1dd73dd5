#include "payload/payload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/command.h"
#include "host/executable.h"
#include "host/file.h"
#include "host/interrupt.h"
#include "installer_names.h"
#include "payload/payload_size.h"
#include "payload/zip_directory.h"

namespace {

const char* const unzip_program = "unzip";

// unzip's exit codes (its manual, "DIAGNOSTICS").
const int unzip_format_error = 2;
const int unzip_severe_format_error = 3;
const int unzip_archive_not_found = 9;
const int unzip_disk_full = 50;
const int unzip_unexpected_end = 51;
// Not one of unzip's: exit code 50 when room is not what was missing.
const int unzip_write_failed = -50;
// run_command()'s status for a program that could not be found or started.
const int command_not_found = 127;

const unsigned long long megabyte = 1000 * 1000;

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

/// The message for a damaged or cut payload, with the exit code unzip gives
/// (or would give) for the fault.
void report_damaged(ReportFn report, int code) {
    report("Error: The installer file is damaged or incomplete (unzip exit code " +
               std::to_string(code) + ").\nDownload the installer again and run the new copy.",
           true);
}

std::string room_advice() {
    return "Free some space there, or set TMPDIR to a directory with more room, and run the "
           "installer again.";
}

/// The message for unzip's exit code `code` from a run on the payload.
void report_unzip_failure(ReportFn report, int code, const std::string& place) {
    switch (code) {
        case unzip_format_error:
        case unzip_severe_format_error:
        case unzip_archive_not_found:
        case unzip_unexpected_end:
            report_damaged(report, code);
            return;
        case unzip_disk_full:
            report("Error: Not enough free space in " + place + " to unpack the installer.\n" +
                       room_advice(),
                   true);
            return;
        case command_not_found:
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

/// Where the payload of the file open as `fd` must begin: where the
/// bootstrap's own bytes end for an executable, else at the file's start.
std::uint64_t payload_start(int fd) {
    return elf_image_end(fd);
}

/// Where the archive described by `directory` begins: its first member's local
/// header, or its directory when it has no member.
std::uint64_t archive_start(const ZipDirectory& directory) {
    std::uint64_t start = directory.directory_position;
    for (const ZipMemberEntry& member : directory.members) {
        start = std::min(start, member.local_header_position);
    }
    return start;
}

}  // namespace

PayloadResult inspect_payload(const std::string& archive_path, PayloadFacts* facts,
                              ReportFn report) {
    const Descriptor file(
        archive_path.empty() ? -1 : open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        report("Error: The installer cannot find its own file to unpack it (is /proc mounted?).",
               true);
        return PayloadResult::failed;
    }
    const ZipDirectory directory = read_zip_directory(file.get());
    if (directory.verdict != ZipVerdict::complete) {
        report_damaged(report, unzip_exit_code_for(directory.verdict));
        return PayloadResult::failed;
    }
    // A file cut right after an archive stored in the payload (the bundle or a
    // carried agent) ends with that archive's end record; its members lie
    // far from where the payload begins. unzip would unpack that archive.
    if (archive_start(directory) != payload_start(file.get())) {
        report_damaged(report, unzip_exit_code_for(ZipVerdict::no_end_record));
        return PayloadResult::failed;
    }
    facts->totals = directory.totals;
    facts->measured = true;
    facts->carries_agent = false;
    for (const ZipMemberEntry& member : directory.members) {
        facts->carries_agent = facts->carries_agent || is_carried_agent_name(member.name);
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
