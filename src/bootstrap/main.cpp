#include "bootstrap/bootstrap.h"
#include "host/interrupt.h"
#include "report.h"

int main(int argc, char** argv) {
    // Ctrl-C, SIGTERM and SIGHUP end the run as a failure does, so the scratch
    // directory is removed and the user is told.
    catch_interrupts();
    const int result = run_bootstrap(argc, argv, report_message);
    if (result != 0) {
        report_message("Installation failed.", true);
    }
    return result;
}
