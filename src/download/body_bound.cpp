/*
 * Picks a body's byte limit from the GET's length, the HEAD's, or the file system's free space, in
 * that order.
 */
#include "download/body_bound.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace {

const unsigned long long least_reserve = 64ull * 1024 * 1024;

// Clamped before the cast, since a larger value could turn negative in the signed type.
curl_off_t as_length(unsigned long long bytes) {
    const unsigned long long most =
        static_cast<unsigned long long>(std::numeric_limits<curl_off_t>::max());
    return static_cast<curl_off_t>(std::min(bytes, most));
}

}  // namespace

FileSystemRoom file_system_room(int fd) {
    FileSystemRoom room;
    struct statvfs file_system;
    if (fstatvfs(fd, &file_system) == 0) {
        room.free = static_cast<unsigned long long>(file_system.f_bavail) * file_system.f_frsize;
        room.size = static_cast<unsigned long long>(file_system.f_blocks) * file_system.f_frsize;
    }
    return room;
}

unsigned long long room_reserve(const FileSystemRoom& room) {
    // The cap at half of free keeps the subtraction in body_bound() from wrapping: with 10 MiB
    // free of 10 MiB, the reserve is 5 MiB, not 64.
    return std::min(std::max(room.size / 20, least_reserve), room.free / 2);
}

BodyBound body_bound(curl_off_t get_length, curl_off_t head_length, const FileSystemRoom& room) {
    // Zero counts as announced here, unlike for the HEAD.
    if (get_length >= 0) {
        return BodyBound{get_length, BodyBound::Source::get};
    }
    if (head_length > 0) {
        return BodyBound{head_length, BodyBound::Source::head};
    }
    return BodyBound{as_length(room.free - room_reserve(room)), BodyBound::Source::room};
}
