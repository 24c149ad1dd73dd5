#include "payload/payload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/executable.h"
#include "host/room.h"
#include "host/status_line.h"
#include "host/trace.h"
#include "installer_names.h"
#include "payload/unpack_progress.h"
#include "shown_text.h"
#include "zip/archive_totals.h"
#include "zip/zip_unpack.h"

namespace {

const char* const unpacking_the_installer = "unpack the installer";

void report_damaged(ReportFn report) {
    report(
        "Error: The installer is damaged or incomplete.\nDownload the installer again and run "
        "the new copy.",
        true);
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
    // The running file is a regular one; anything else is not ours to wait on.
    facts->file = archive_path.empty() ? Descriptor() : open_regular_file(AT_FDCWD, archive_path);
    if (!facts->file) {
        report("Error: The installer cannot find its own file to unpack it (is /proc mounted?).",
               true);
        return PayloadResult::failed;
    }
    facts->directory = read_zip_directory(facts->file.get());
    const ZipDirectory& directory = facts->directory;
    if (directory.verdict != ZipVerdict::complete) {
        trace("payload: damaged: " + directory.reason);
        report_damaged(report);
        return PayloadResult::failed;
    }
    // A file cut right after an archive stored in the payload (the bundle or a
    // carried agent) ends with that archive's end record; its members lie far
    // from where the payload begins.
    if (archive_start(directory) != elf_image_end(facts->file.get())) {
        trace("payload: damaged: the archive does not begin where the bootstrap ends");
        report_damaged(report);
        return PayloadResult::failed;
    }
    facts->carried_agent.clear();
    for (const ZipMemberEntry& member : directory.members) {
        // A directory under such a name is taken too, and then found to be
        // no archive: a damaged installer, not one that carries no agent.
        std::string name = member.name;
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
        }
        if (name == agent_archive_name ||
            (facts->carried_agent.empty() && is_carried_agent_name(name))) {
            facts->carried_agent = name;
        }
    }
    return PayloadResult::unpacked;
}

PayloadResult unpack_payload(const PayloadFacts& facts, const std::string& target_directory,
                             const WritePlace& place, ReportFn report) {
    const ArchiveTotals& totals = facts.directory.totals;
    struct statvfs file_system;
    if (statvfs(target_directory.c_str(), &file_system) == 0) {
        // The agent may run helper programs of its own from where it is
        // unpacked; on a noexec file system they would fail half-way.
        if (!facts.carried_agent.empty() && (file_system.f_flag & ST_NOEXEC) != 0) {
            report("Error: " + shown_text(place.name) +
                       " does not allow running programs (it is mounted noexec), and the "
                       "installer runs its install agent from there.\n" +
                       (place.tmpdir_refusal.empty() ? "" : place.tmpdir_refusal + "\n") +
                       "Set TMPDIR to a directory on a file system that allows execution, and "
                       "run the installer again.",
                   true);
            return PayloadResult::failed;
        }
        const unsigned long long block = file_system.f_frsize;
        const unsigned long long available =
            static_cast<unsigned long long>(file_system.f_bavail) * block;
        const unsigned long long needed = bytes_needed(totals, block);
        if (needed > available) {
            report(not_enough_room(place, unpacking_the_installer, needed, available), true);
            return PayloadResult::failed;
        }
    }

    // Only the test mode's directory beside the executable can be one that
    // we may not write to; ours is private. Said before anything is written.
    const Descriptor target(access(target_directory.c_str(), W_OK | X_OK) == 0
                                ? open(target_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : -1);
    if (!target) {
        const int error = errno;
        report("Error: The installer cannot write to " + shown_text(target_directory) +
                   " to unpack itself (" + std::strerror(error) +
                   ").\nRun it where it can write, or as a user who may write there.",
               true);
        return PayloadResult::failed;
    }

    // A large payload takes a while: at a terminal, say how far it got.
    StatusLine status_line;
    UnpackOptions options;
    options.progress = [&status_line, &totals](unsigned long long written) {
        if (status_line.due()) {
            status_line.draw(unpack_progress_forms(written, totals.bytes));
        }
    };
    const UnpackResult unpacked =
        unpack_zip(facts.file.get(), facts.directory, target.get(), options);
    status_line.clear();
    trace("payload: " + std::to_string(unpacked.written) + " bytes written into " +
          shown_text(target_directory) +
          (unpacked.end == UnpackEnd::unpacked ? std::string() : ": " + unpacked.reason));
    switch (unpacked.end) {
        case UnpackEnd::unpacked:
            return PayloadResult::unpacked;
        case UnpackEnd::interrupted:
            return PayloadResult::interrupted;
        case UnpackEnd::damaged:
            report_damaged(report);
            break;
        case UnpackEnd::out_of_room:
            report(ran_out_of_room(place, unpacking_the_installer), true);
            break;
        case UnpackEnd::write_failed:
            report("Error: The installer could not write its files in " + shown_text(place.name) +
                       " (" + std::strerror(unpacked.error) +
                       ").\nCheck that you may write there, and run the installer again.",
                   true);
            break;
    }
    return PayloadResult::failed;
}
