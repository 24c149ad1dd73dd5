// The pauses of the test bootstrap whose retries wait (bootstrap_long_pause):
// ten minutes each instead of 1, 2 and 4 s, so that a test that interrupts a
// pause tells one that wakes at the signal from one that waits its time out.
// Linked in place of src/download/resume_pause.cpp; nothing that ships links
// it.
#include "download/resume_pause.h"

long resume_pause_milliseconds(int) {
    return 10L * 60 * 1000;
}
