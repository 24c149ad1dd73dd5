/*
 * Opens an installer, finds the payload members that name its agent's source, unpacks just those
 * into the work directory and reads them back. One descriptor serves the file check, the directory
 * read and the unpacking, so all three see the same file even if the path is replaced meanwhile.
 * Each refusal ends the read with nullopt, and nothing is unpacked until the directory has proved
 * complete and lists the URL file.
 */
#include "installer_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/agent_signature.h"
#include "host/file.h"
#include "host/path.h"
#include "installer_names.h"
#include "payload/agent_url.h"
#include "shown_text.h"
#include "zip/zip_directory.h"
#include "zip/zip_unpack.h"

namespace {

bool exists(const std::string& path) {
    // With lstat() a symbolic link counts as present even if its target is missing. Any error, not
    // just a missing file, counts as absent.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<InstallerPayload> read_installer_payload(const std::string& installer,
                                                       const std::string& work_directory,
                                                       ReportFn report) {
    // Without blocking: a FIFO named as the installer is refused below, not waited on.
    const Descriptor file(open(installer.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        report("cannot open " + shown_text(installer) + ": " + std::strerror(errno), true);
        return std::nullopt;
    }
    struct stat info;
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        report("not a regular file: " + shown_text(installer), true);
        return std::nullopt;
    }
    const ZipDirectory directory = read_zip_directory(file.get());
    if (directory.verdict != ZipVerdict::complete) {
        report("not a whole installer (" + directory.reason + "): " + shown_text(installer), true);
        return std::nullopt;
    }
    InstallerPayload payload;
    std::vector<std::string> wanted;
    // `wanted` collects only names that the directory lists, so a payload without a key simply
    // asks for one file. The carried agent is noted but not unpacked.
    for (const ZipMemberEntry& member : directory.members) {
        if (member.name == url_file_name || member.name == agent_key_file_name) {
            wanted.push_back(member.name);
        }
        payload.carries_agent = payload.carries_agent || is_carried_agent_name(member.name);
    }
    // Only the URL file is required; a missing key is no reason to refuse here.
    if (std::find(wanted.begin(), wanted.end(), url_file_name) == wanted.end()) {
        report("not an installer (its payload has no " + std::string(url_file_name) +
                   "): " + shown_text(installer),
               true);
        return std::nullopt;
    }
    const Descriptor target(open(work_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UnpackOptions options;
    // The lambda refers to `wanted` rather than copying it, so the list must outlive the
    // unpack_zip() call below.
    options.wanted = [&wanted](const std::string& name) {
        return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };
    // A work directory that cannot be opened is treated as a failed write, so it ends in the same
    // report as a failed unpacking.
    const UnpackEnd end = target ? unpack_zip(file.get(), directory, target.get(), options).end
                                 : UnpackEnd::write_failed;
    const std::string url_path = join_path(work_directory, url_file_name);
    if (end != UnpackEnd::unpacked || !exists(url_path)) {
        report("the installer's " + std::string(url_file_name) +
                   " cannot be unpacked: " + shown_text(installer),
               true);
        return std::nullopt;
    }
    payload.agent_url = read_agent_url(url_path, report);
    // Called even when no key was listed: false refuses the whole installer, while a key left
    // empty goes on to the caller as "none".
    if (!read_agent_key(join_path(work_directory, agent_key_file_name), &payload.key, report)) {
        return std::nullopt;
    }
    return payload;
}
