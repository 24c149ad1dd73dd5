// installer-check: checks, before users meet it, the download server that an
// installer's agent comes from, with the very transfer code that the
// installer runs (see server_check.h). Started by `make-installer check`.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "check_table.h"
#include "download/download.h"
#include "host/interrupt.h"
#include "host/scratch_directory.h"
#include "installer_payload.h"
#include "server_check.h"
#include "shown_text.h"

namespace {

constexpr int exit_all_passed = 0;
constexpr int exit_failed = 1;
// Also the status for a file that turns out not to be an installer.
constexpr int exit_usage = 2;

const char usage[] =
    "usage: make-installer check INSTALLER\n"
    "\n"
    "Checks the download server of INSTALLER's agent URL (or of\n"
    "QZ_INTERNAL_INSTALL_AGENT_URL when set) as the installer's users meet it:\n"
    "HEAD and its redirects, a stable ETag that the installer records,\n"
    "Content-Length, whether a HEAD and a GET agree, the caching headers of the\n"
    "archive and its .minisig, the archive's form, with a carried key the\n"
    ".minisig beside the agent URL, the TLS certificate, and the transfer's\n"
    "timing. Prints one row per check: FAIL where a run fails, warn where a run\n"
    "works at a cost, each with what to change (docs/publishing.md). Writes\n"
    "nothing but a temporary directory, removed at the end.\n"
    "\n"
    "Exit status: 0 every check passed (warnings allowed), 1 a check failed,\n"
    "2 usage error or not an installer, 130 interrupted.\n";

// The flag that comes with each message is ignored: every message goes to stderr in the same form.
void report_to_stderr(const std::string& text, bool) {
    std::fprintf(stderr, "installer-check: %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return exit_all_passed;
    }
    // An empty argument gets the usage text too, rather than an attempt to open a file with no
    // name.
    if (argc != 2 || argv[1][0] == '\0') {
        std::fputs(usage, stderr);
        return exit_usage;
    }
    const std::string installer = argv[1];
    // Ctrl-C ends the checks early, and the temporary directory still goes.
    catch_interrupts();
    // Stays at this value when no payload could be read; read_installer_payload() has reported the
    // reason by then.
    int status = exit_usage;
    {
        // The inner block ends this object's life before the interrupt test below, so the
        // directory's cleanup comes ahead of both final returns.
        const ScratchDirectory scratch;
        if (scratch.path().empty()) {
            report_to_stderr("cannot create a private directory in " + shown_text(scratch.parent()),
                             true);
            // Exit status 1 rather than 2: the command line was fine, but no check could be made.
            return exit_failed;
        }
        const std::optional<InstallerPayload> payload =
            read_installer_payload(installer, scratch.path(), report_to_stderr);
        if (payload) {
            // The URL checked may differ from the one in the installer; the printed line then
            // names the variable it came from.
            const std::string url = agent_request_url(payload->agent_url);
            std::printf("installer: %s\n", shown_text(installer).c_str());
            std::printf("agent URL: %s%s\n", shown_text(url).c_str(),
                        url != payload->agent_url ? " (from QZ_INTERNAL_INSTALL_AGENT_URL)" : "");
            std::printf("agent key: %s\n",
                        payload->key ? key_id_hex(payload->key->key_id).c_str() : "none");
            if (payload->carries_agent) {
                std::puts("agent: carried in the installer, whose runs never download it");
            }
            std::puts("");
            // Stdout is usually fully buffered when it is not a terminal. Flushing shows these
            // lines before the network checks start and keeps them ahead of later messages on
            // stderr.
            std::fflush(stdout);
            // The checker keeps a reference to the key, not a copy, so `payload` must live until
            // this call returns. After an interrupt the rows gathered so far come back and are
            // still printed.
            const std::vector<CheckRow> rows =
                check_download_server(url, payload->key, scratch.path());
            std::fputs(format_table(rows).c_str(), stdout);
            status = all_passed(rows) ? exit_all_passed : exit_failed;
        }
    }
    // An interrupt overrides `status`, because a shortened list of rows can hold no failure and
    // would otherwise count as passed.
    if (interrupted_by() != 0) {
        std::fputs("installer-check: interrupted\n", stderr);
        // The shell convention for a run ended by a signal: SIGINT is 2, which gives 130.
        return 128 + interrupted_by();
    }
    return status;
}
