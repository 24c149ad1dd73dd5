// Unpacking an install-agent archive.
#pragma once

#include <string>

#include "report.h"

/// Runs "<tool> -qq -o <archive_path> -d <destination>" and returns true when
/// its wait status is 0. A missing archive gives false with no message and no
/// command; a failing command gives false and "Failed to unzip the install
/// agent". Files already in `destination` that the archive lacks stay.
bool unpack_agent_archive(const std::string& archive_path, const std::string& destination,
                          const std::string& tool, ReportFn report);
