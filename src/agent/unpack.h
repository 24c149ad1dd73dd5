// Unpacking an install-agent archive.
#pragma once

#include <string>

#include "report.h"

/// Runs "unzip -qq -o <archive_path> -d <destination>" (unzip found through
/// PATH, with unzip_command_options()) and returns true when its wait status
/// is 0. A missing archive gives false with no message and no command; a
/// failing command gives false and "Failed to unzip the install agent",
/// except when the run was interrupted meanwhile: an interrupted step is no
/// damaged archive, and reports nothing. Files already in `destination` that
/// the archive lacks stay.
bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          ReportFn report);
