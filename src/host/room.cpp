/*
 * Measures room with statvfs() and words the messages about a shortage. One message quotes figures
 * known before writing, the other follows a failed write; both end with room_advice(), which
 * chooses its text from the WritePlace. The functions only return values; printing is left to the
 * caller.
 */
#include "host/room.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <utility>

#include "shown_text.h"

namespace {

const unsigned long long megabyte = 1000 * 1000;

}  // namespace

WritePlace WritePlace::under_home(std::string name) {
    WritePlace place(std::move(name));
    // The constructor's default left `tmpdir_refusal` empty, so room_advice() gives only the cache
    // text.
    place.scratch = false;
    return place;
}

std::optional<unsigned long long> free_bytes(const std::string& directory) {
    struct statvfs file_system;
    if (statvfs(directory.c_str(), &file_system) != 0) {
        return std::nullopt;
    }
    // f_bavail counts blocks of f_frsize bytes; the cast comes first so that the product cannot
    // wrap in a narrower type.
    return static_cast<unsigned long long>(file_system.f_bavail) * file_system.f_frsize;
}

unsigned long long block_size(const std::string& directory) {
    struct statvfs file_system;
    return statvfs(directory.c_str(), &file_system) == 0 ? file_system.f_frsize : 0;
}

std::string in_megabytes(unsigned long long bytes, bool round_up) {
    const unsigned long long whole = bytes / megabyte;
    const bool part = bytes % megabyte != 0;
    return std::to_string(round_up && part ? whole + 1 : whole) + " MB";
}

bool is_out_of_room(int error) {
    // A user's quota can run out while the file system still has free blocks.
    return error == ENOSPC || error == EDQUOT;
}

std::string room_advice(const WritePlace& place) {
    std::string advice;
    if (!place.tmpdir_refusal.empty()) {
        advice = place.tmpdir_refusal + "\n";
    }
    if (place.scratch) {
        return advice +
               "Free some space there, or set TMPDIR to a directory with more room, and run the "
               "installer again.";
    }
    return advice +
           "That is the installer's cache under HOME: free some space there, and run the "
           "installer again.";
}

std::string not_enough_room(const WritePlace& place, const std::string& doing,
                            unsigned long long needed, unsigned long long available) {
    // Opposite roundings keep a real shortage visible: 12,300,000 needed and 12,100,000 free read
    // as 13 MB and 12 MB, not 12 and 12.
    return "Error: Not enough free space in " + shown_text(place.name) + " to " + doing + ": " +
           in_megabytes(needed, true) + " needed, " + in_megabytes(available, false) + " free.\n" +
           room_advice(place);
}

std::string ran_out_of_room(const WritePlace& place, const std::string& doing) {
    return "Error: Not enough free space in " + shown_text(place.name) + " to " + doing + ".\n" +
           room_advice(place);
}
