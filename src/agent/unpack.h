// Unpacking an install-agent archive.
#pragma once

#include <string>

#include "report.h"

/// Runs "unzip -qq -o /proc/<our pid>/fd/<archive_fd> -d <destination>"
/// (unzip found through PATH, with unzip_command_options()) and returns true
/// when its wait status is 0: unzip reads the very file that `archive_fd` has
/// open (and that was checked through it), whatever has happened to its path
/// since. A failing command gives false and "Failed to unzip the install
/// agent", except when the run was interrupted meanwhile: an interrupted step
/// is no damaged archive, and reports nothing. Files already in
/// `destination` that the archive lacks stay.
bool unpack_agent_archive_from(int archive_fd, const std::string& destination, ReportFn report);

/// Opens the archive at `archive_path` (without following a link there) and
/// unpacks it with unpack_agent_archive_from(). A missing archive gives false
/// with no message and no command; one that is not a regular file gives false
/// and the unzip failure message.
bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          ReportFn report);
