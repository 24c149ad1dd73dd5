#include "payload/payload.h"

#include "bootstrap/constants.h"
#include "host/command.h"
#include "host/executable.h"

int extract_payload(const std::string& target_directory) {
    const std::string command =
        "unzip -qq " + shell_quote(executable_path()) + " -d " + shell_quote(target_directory);
    CommandOptions options;
    options.unset_environment = unzip_option_variables;
    const int status = run_command(command, options);
    // -1 has its low seven bits set as well, so it counts as abnormal too.
    if ((status & 0x7f) != 0) {
        return 201;
    }
    return 0;
}
