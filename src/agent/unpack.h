// Unpacking an install-agent archive.
#pragma once

#include <string>

#include "host/room.h"
#include "report.h"

/// Unpacks the archive open as `archive_fd` into `destination`, which lies in
/// `place` (named in messages), with "unzip -qq -o /proc/<our pid>/fd/<fd>
/// -d <destination>" (unzip found through PATH, with unzip_command_options()):
/// unzip reads the very file that `archive_fd` has open (and that was checked
/// through it), whatever has happened to its path since. Returns true when
/// its wait status is 0. Before writing, the archive's own directory (read
/// in process from the descriptor) says how much it unpacks to: a damaged
/// archive, or one that `place` has no room for, is reported and nothing is
/// run. unzip reads no input and its own messages are discarded; its exit
/// status is judged as the payload's is: a full disk gives the room message
/// naming `place`, a damaged archive says so, and any other failure gives
/// "Failed to unzip the install agent", except when the run was interrupted
/// meanwhile: an interrupted step is no damaged archive, and reports nothing.
/// Files already in `destination` that the archive lacks stay.
bool unpack_agent_archive_from(int archive_fd, const std::string& destination,
                               const RoomPlace& place, ReportFn report);

/// Opens the archive at `archive_path` (without following a link there) and
/// unpacks it with unpack_agent_archive_from(). A missing archive gives false
/// with no message and no command; one that is not a regular file gives false
/// and the unzip failure message.
bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          const RoomPlace& place, ReportFn report);
