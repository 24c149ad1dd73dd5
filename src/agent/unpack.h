// Unpacking an install-agent archive.
#pragma once

#include <string>

#include "host/room.h"
#include "report.h"

/// Unpacks `archive_path` into `destination`, which lies in `place` (named in
/// messages), with "unzip -qq -o <archive_path> -d <destination>" (unzip
/// found through PATH, with unzip_command_options()), and returns true when
/// its wait status is 0. A missing archive gives false with no message and no
/// command. Before writing, the archive's own directory (read in process)
/// says how much it unpacks to: a damaged archive, or one that `place` has
/// no room for, is reported and nothing is run. unzip reads no input and its own messages
/// are discarded; its exit status is judged as the payload's is: a full disk
/// gives the room message naming `place`, a damaged archive says so, and any
/// other failure gives "Failed to unzip the install agent", except when the
/// run was interrupted meanwhile: an interrupted step is no damaged archive,
/// and reports nothing. Files already in `destination` that the archive
/// lacks stay.
bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          const RoomPlace& place, ReportFn report);
