/*
 * Builds the wordings of the status line for a running download and for the wait before a retry.
 * The byte counts and the elapsed time first become text parts: the amount, the average rate and
 * the time left. These are then joined into a list that starts with the fullest wording and drops
 * parts step by step, so a caller can pick one that fits. No state is kept between calls.
 */
#include "download/download_progress.h"

#include <cstdio>

namespace {

/// Megabytes with one decimal, "12.3", without the unit.
std::string megabytes_number(double bytes) {
    char text[32];
    // Decimal megabytes, not MiB: 12,345,678 bytes give "12.3".
    std::snprintf(text, sizeof text, "%.1f", bytes / 1e6);
    return text;
}

std::string megabytes_text(double bytes) {
    return megabytes_number(bytes) + " MB";
}

std::string time_left_text(double seconds) {
    // Adding a half rounds to the nearest second before the split, so 59.4 reads "59 s left" and
    // 59.5 reads "1 min 0 s left".
    const long whole = static_cast<long>(seconds + 0.5);
    if (whole < 60) {
        return std::to_string(whole) + " s left";
    }
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s left";
}

}  // namespace

std::vector<std::string> download_progress_forms(const std::string& host, double elapsed_seconds,
                                                 std::int64_t total, std::int64_t done) {
    const double done_bytes = static_cast<double>(done);
    std::string amount = megabytes_text(done_bytes);
    std::string compact = amount;
    if (total > 0) {
        amount += " of " + megabytes_text(static_cast<double>(total));
        // The unit is written once here, as in "1.5/12.3 MB".
        compact = megabytes_number(done_bytes) + "/" + megabytes_text(static_cast<double>(total));
    }
    // The average since the start, not the current speed; no elapsed time gives 0 instead of a
    // division by zero.
    const double rate = elapsed_seconds > 0 ? done_bytes / elapsed_seconds : 0;
    const std::string rate_part = ", " + megabytes_text(rate) + "/s";
    std::string left_part;
    // More bytes than announced would make the time negative, so it is left out. With 4 of 10 MB
    // done in 2 s, the rate is 2 MB/s and 3 s are left.
    if (total > 0 && rate > 0 && done <= total) {
        left_part = ", " + time_left_text(static_cast<double>(total - done) / rate);
    }

    const std::string what = "Downloading the install agent";
    std::vector<std::string> forms;
    if (!host.empty()) {
        forms.push_back(what + " from " + host + ": " + amount + rate_part + left_part);
    }
    // Without a total, left_part is empty and compact equals amount, so some of these forms repeat
    // each other.
    forms.push_back(what + ": " + amount + rate_part + left_part);
    forms.push_back(what + ": " + amount + left_part);
    forms.push_back("Downloading: " + amount + left_part);
    forms.push_back("Downloading: " + amount);
    forms.push_back(amount);
    forms.push_back(compact);
    return forms;
}

std::vector<std::string> download_retry_forms(int retry, int retries) {
    const std::string count =
        "(" + std::to_string(retry) + " of " + std::to_string(retries) + ")\u2026";
    return {"Download interrupted, retrying " + count, "Interrupted, retrying " + count,
            "Retrying " + count};
}
