/*
 * Unpacks an archive through open descriptors, going from checks to writing. The path version only
 * opens and checks the file, then hands its descriptor to the other function. There the archive's
 * directory is read first, its totals are compared with the free room, and only then is the
 * destination made and filled. Each failure other than a missing archive or an interruption is
 * reported once, where it is found.
 */
#include "agent/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/file.h"
#include "host/trace.h"
#include "shown_text.h"
#include "zip/archive_totals.h"
#include "zip/zip_directory.h"
#include "zip/zip_unpack.h"

namespace {

const char* const unpacking_the_agent = "unpack the install agent";
const char* const unzip_failed = "Failed to unzip the install agent";

/// Where the destination's room is measured: the directory itself, or the
/// one it will be made in.
std::string measured_directory(const std::string& destination) {
    // A missing destination is measured by its parent, where mkdir() will put it: "/a/b" gives
    // "/a", "/b" gives "/" (a slash at position 0 is kept, or the result would be empty), and a
    // bare "b" gives ".".
    struct stat info;
    if (stat(destination.c_str(), &info) == 0) {
        return destination;
    }
    const std::size_t slash = destination.rfind('/');
    return slash == std::string::npos ? "." : destination.substr(0, slash == 0 ? 1 : slash);
}

void report_damaged(ReportFn report) {
    report(
        "Error: The install agent archive is damaged or incomplete.\nRun the installer again; "
        "if this happens again, contact the vendor of this software.",
        true);
}

}  // namespace

bool unpack_agent_archive_from(int archive_fd, const std::string& destination,
                               const WritePlace& place, ReportFn report) {
    const ZipDirectory directory = read_zip_directory(archive_fd);
    if (directory.verdict != ZipVerdict::complete) {
        trace("agent archive: damaged: " + directory.reason);
        if (directory.verdict == ZipVerdict::unreadable) {
            report(unzip_failed, true);
        } else {
            report_damaged(report);
        }
        return false;
    }
    const std::string measured = measured_directory(destination);
    const std::optional<unsigned long long> available = free_bytes(measured);
    const unsigned long long needed = bytes_needed(directory.totals, block_size(measured));
    // When the free room cannot be told, this check is skipped and a full place shows up later as
    // out_of_room. An exact fit passes.
    if (available && needed > *available) {
        report(not_enough_room(place, unpacking_the_agent, needed, *available), true);
        return false;
    }
    // EEXIST also covers a file or a link of that name; the open below refuses both through
    // O_DIRECTORY and O_NOFOLLOW.
    if (mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) {
        trace("agent archive: " + shown_text(destination) + " cannot be made");
        report(unzip_failed, true);
        return false;
    }
    const Descriptor target(
        open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) {
        trace("agent archive: " + shown_text(destination) + " cannot be opened");
        report(unzip_failed, true);
        return false;
    }
    const UnpackResult unpacked = unpack_zip(archive_fd, directory, target.get());
    trace("agent archive: " + std::to_string(unpacked.written) + " bytes written into " +
          shown_text(destination) +
          (unpacked.end == UnpackEnd::unpacked ? std::string() : ": " + unpacked.reason));
    switch (unpacked.end) {
        case UnpackEnd::unpacked:
            return true;
        case UnpackEnd::interrupted:
            // An interrupted step is no damaged archive: nothing to say.
            return false;
        case UnpackEnd::damaged:
            report_damaged(report);
            return false;
        case UnpackEnd::out_of_room:
            report(ran_out_of_room(place, unpacking_the_agent), true);
            return false;
        // Leaves the switch for the general message after it, the only case that gets there.
        case UnpackEnd::write_failed:
            break;
    }
    report(unzip_failed, true);
    return false;
}

bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          const WritePlace& place, ReportFn report) {
    // Non-blocking, so that a FIFO in its place cannot stall the open.
    const Descriptor archive(
        open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Tested straight after the open, while errno is still the one it set.
    if (!archive && errno == ENOENT) {
        return false;
    }
    struct stat info;
    // Checked on the descriptor, so the file found to be regular is the very one unpacked, even if
    // the path is replaced meanwhile.
    if (!archive || fstat(archive.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        report(unzip_failed, true);
        return false;
    }
    return unpack_agent_archive_from(archive.get(), destination, place, report);
}
