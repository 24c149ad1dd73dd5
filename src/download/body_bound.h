// How long a GET's body may be: as long as it announced, or, when it
// announced nothing, as the HEAD announced, or else the room left where the
// archive is written less a reserve, so that an endless body ends before the
// file system is full.
#pragma once

#include <curl/curl.h>

/// Room on the file system that holds a file.
struct FileSystemRoom {
    /// Bytes free for unprivileged writers (f_bavail * f_frsize).
    unsigned long long free = 0;
    /// The file system's size (f_blocks * f_frsize).
    unsigned long long size = 0;
};

/// The room on the file system of `fd`; all zero when fstatvfs() fails.
FileSystemRoom file_system_room(int fd);

/// What a body of unannounced length leaves free for others: the larger of
/// 5 % of the file system and 64 MiB, but never more than half of `room.free`,
/// so that a small file system (a tmpfs of a few MB) still takes an agent.
unsigned long long room_reserve(const FileSystemRoom& room);

/// The most bytes a body may bring, and where that bound came from.
struct BodyBound {
    enum class Source {
        get,   ///< the GET's own Content-Length
        head,  ///< the HEAD's Content-Length, the GET announcing none
        room,  ///< neither announced one: the room left less room_reserve()
    };
    curl_off_t bytes = 0;
    Source source = Source::room;
};

/// The bound of a body whose GET announced `get_length` (-1: none) after a
/// HEAD that announced `head_length` (-1 or 0: none, as some servers answer
/// HEAD so and an agent is never empty), where `room` is free.
BodyBound body_bound(curl_off_t get_length, curl_off_t head_length, const FileSystemRoom& room);
