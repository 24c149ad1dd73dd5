// Unpacking an install-agent archive.
#pragma once

#include <string>

#include "host/room.h"
#include "report.h"

/// Unpacks the archive open as `archive_fd` into `destination` (made, mode
/// 0700, when missing), which lies in `place` (named in messages), in
/// process (unpack_zip()): the very bytes that `archive_fd` reads, which were
/// checked through it, whatever has happened to its path since. Returns true
/// when every member was written. Before writing, the archive's own directory
/// (read from the descriptor) says whether it is whole and how much it
/// unpacks to: a damaged archive, or one that `place` has no room for, is
/// reported and nothing is written. A damaged, cut or hostile archive found
/// while unpacking says so, a full place gives the room message naming
/// `place`, and any other failed write gives "Failed to unzip the install
/// agent"; an interrupted unpack reports nothing. Files already in
/// `destination` under a member's name are replaced, and those that the
/// archive lacks stay.
bool unpack_agent_archive_from(int archive_fd, const std::string& destination,
                               const WritePlace& place, ReportFn report);

/// Opens the archive at `archive_path` (without following a link there) and
/// unpacks it with unpack_agent_archive_from(). A missing archive gives false
/// with no message; one that is not a regular file gives false and the
/// "Failed to unzip" message.
bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          const WritePlace& place, ReportFn report);
