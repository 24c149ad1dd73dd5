// What the status line says while the install agent downloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The forms of the download's status line, fullest first, for
/// status_text() to choose from by the terminal's width:
///   Downloading the install agent from <host>: <done> of <total>, <rate>, <time> left
///   Downloading the install agent: <done> of <total>, <rate>, <time> left
///   Downloading the install agent: <done> of <total>, <time> left
///   Downloading: <done> of <total>, <time> left
///   Downloading: <done> of <total>
///   <done> of <total>
///   <done>/<total> MB
/// that is, the host goes first, then the rate, then the time left, and the
/// bytes done stay to the last. Without a total (the server sent no length)
/// the bytes done stand alone and there is no time left; without a host (the
/// URL could not be parsed) the first form is left out. `host` is shown as
/// given (the caller escapes it); `total` is 0 or less when not known;
/// `elapsed_seconds` is how long the transfer has run, for the rate.
std::vector<std::string> download_progress_forms(const std::string& host, double elapsed_seconds,
                                                 std::int64_t total, std::int64_t done);

/// The forms of the status line while a download that the line cut waits
/// before retry `retry` of `retries`, fullest first:
///   Download interrupted, retrying (<retry> of <retries>)…
///   Interrupted, retrying (<retry> of <retries>)…
///   Retrying (<retry> of <retries>)…
std::vector<std::string> download_retry_forms(int retry, int retries);
