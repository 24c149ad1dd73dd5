#include "installer_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "agent/agent_signature.h"
#include "host/command.h"
#include "host/file.h"
#include "installer_names.h"
#include "payload/agent_url.h"

namespace {

/// unzip's exit status when some of the members asked for are not there.
constexpr int unzip_member_not_found = 11;
/// One pattern for the URL file and the key (installAgentURL.txt,
/// installAgentKey.pub), so that unzip has nothing to say when no key is
/// carried; case matters to unzip, so the bundle and a carried agent
/// (InstallAgent*.zip) stay packed.
constexpr char payload_members[] = "installAgent*";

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
    // The path of our own descriptor: the very file opened above, whatever
    // its name holds.
    const std::string own_path =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(file.get());
    int status = -1;
    try {
        status =
            run_command("unzip -qq -o " + shell_quote(own_path) + " " +
                            shell_quote(payload_members) + " -d " + shell_quote(work_directory),
                        unzip_command_options());
    } catch (const std::exception&) {
        status = -1;
    }
    const bool read = WIFEXITED(status) &&
                      (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == unzip_member_not_found);
    const std::string url_path = work_directory + path_separator + url_file_name;
    if (!read || !exists(url_path)) {
        report("not an installer (no " + std::string(url_file_name) +
                   " in a ZIP payload): " + installer,
               true);
        return std::nullopt;
    }
    InstallerPayload payload;
    payload.agent_url = read_agent_url(url_path, report);
    if (!read_agent_key(work_directory + path_separator + agent_key_file_name, &payload.key,
                        report)) {
        return std::nullopt;
    }
    return payload;
}
