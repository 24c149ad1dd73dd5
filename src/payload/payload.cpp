#include "payload/payload.h"

#include "host/command.h"
#include "host/executable.h"

int extract_payload(const std::string& target_directory) {
    const std::string command =
        "unzip -qq " + shell_quote(executable_path()) + " -d " + shell_quote(target_directory);
    const int status = run_command(command, unzip_command_options());
    // -1 has its low seven bits set as well, so it counts as abnormal too.
    if ((status & 0x7f) != 0) {
        return 201;
    }
    return 0;
}
