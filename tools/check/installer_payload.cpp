#include "installer_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "agent/agent_signature.h"
#include "host/command.h"
#include "host/file.h"
#include "host/path.h"
#include "installer_names.h"
#include "payload/agent_url.h"
#include "payload/zip_directory.h"

namespace {

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<InstallerPayload> read_installer_payload(const std::string& installer,
                                                       const std::string& work_directory,
                                                       ReportFn report) {
    const Descriptor file(open(installer.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        report("cannot open " + installer + ": " + std::strerror(errno), true);
        return std::nullopt;
    }
    struct stat info;
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        report("not a regular file: " + installer, true);
        return std::nullopt;
    }
    const ZipDirectory directory = read_zip_directory(file.get());
    if (directory.verdict != ZipVerdict::complete) {
        report("not a whole installer (" + directory.reason + "): " + installer, true);
        return std::nullopt;
    }
    InstallerPayload payload;
    std::vector<std::string> wanted;
    for (const ZipMemberEntry& member : directory.members) {
        if (member.name == url_file_name || member.name == agent_key_file_name) {
            wanted.push_back(member.name);
        }
        payload.carries_agent = payload.carries_agent || is_carried_agent_name(member.name);
    }
    if (std::find(wanted.begin(), wanted.end(), url_file_name) == wanted.end()) {
        report("not an installer (its payload has no " + std::string(url_file_name) +
                   "): " + installer,
               true);
        return std::nullopt;
    }
    // The path of our own descriptor: the very file read above, whatever its
    // name holds (unzip would take a name for a wildcard pattern). The member
    // names hold no wildcard characters.
    const std::string own_path =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(file.get());
    std::vector<std::string> arguments = {"unzip", "-qq", "-o", own_path};
    arguments.insert(arguments.end(), wanted.begin(), wanted.end());
    arguments.insert(arguments.end(), {"-d", work_directory});
    int status = -1;
    try {
        status = run_command("unzip", arguments, unzip_command_options());
    } catch (const std::exception&) {
        status = -1;
    }
    const std::string url_path = join_path(work_directory, url_file_name);
    if (status != 0 || !exists(url_path)) {
        report(
            "unzip cannot unpack the installer's " + std::string(url_file_name) + ": " + installer,
            true);
        return std::nullopt;
    }
    payload.agent_url = read_agent_url(url_path, report);
    if (!read_agent_key(join_path(work_directory, agent_key_file_name), &payload.key, report)) {
        return std::nullopt;
    }
    return payload;
}
