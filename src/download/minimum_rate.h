// The slowest that a transfer may go: a server that trickles its answer (a
// byte now and then, forever) must end the run, not hold it and the agent
// cache's lock without end.
#pragma once

/// A transfer whose rate stays below `bytes_per_second` for `seconds` ends
/// as timed out (CURLOPT_LOW_SPEED_LIMIT and CURLOPT_LOW_SPEED_TIME).
struct MinimumRate {
    long bytes_per_second;
    long seconds;
};

/// The minimum rate of every transfer: 1 KiB/s over 60 s. It lives in a
/// translation unit of its own (minimum_rate.cpp) that each program which
/// downloads links by name, so that the stall tests' bootstrap can link one
/// with a shorter window instead (tests/builds/short_minimum_rate.cpp) and
/// the shipped code carries no switch for it.
MinimumRate minimum_transfer_rate();
