// The minimum rate of the stall tests' bootstrap (bootstrap_short_stall) and
// checker (installer-check_short_stall): the shipped rate over a 3 s window
// instead of 60 s, so that a trickling server ends a run within seconds.
// Linked in place of src/download/minimum_rate.cpp; nothing that ships
// links it.
#include "download/minimum_rate.h"

MinimumRate minimum_transfer_rate() {
    return MinimumRate{1024, 3};
}
