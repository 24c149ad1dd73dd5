/*
 * Builds the status line's wordings from one pair of megabyte figures, longest first; 12 MB of 40
 * MB also gives the compact "12/40 MB…".
 */
#include "payload/unpack_progress.h"

#include "host/room.h"

std::vector<std::string> unpack_progress_forms(unsigned long long written,
                                               unsigned long long total) {
    const std::string done = in_megabytes(written, false);
    const std::string all = in_megabytes(total, true);
    const std::string amount = done + " of " + all + "…";
    // The unit is the last word of in_megabytes(): "12" of "12 MB".
    const std::string compact = done.substr(0, done.find(' ')) + "/" + all + "…";
    return {"Unpacking the installer: " + amount, "Unpacking: " + amount, amount, compact};
}
