#include "download/minimum_rate.h"

MinimumRate minimum_transfer_rate() {
    // A line slower than this for a whole minute is no line an agent can
    // arrive over; a trickle above 1 byte/s would pass any lower bound.
    return MinimumRate{1024, 60};
}
