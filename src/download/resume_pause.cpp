#include "download/resume_pause.h"

long resume_pause_milliseconds(int retry) {
    // Doubled each time: a line that is back within a second costs a second,
    // and three retries cost seven in all.
    return 1000L << (retry > 1 ? retry - 1 : 0);
}
