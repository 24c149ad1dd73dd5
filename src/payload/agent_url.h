// The install-agent URL carried in the payload.
#pragma once

#include <string>

#include "report.h"

/// The first line of the file at `url_file_path`, without its line feed and
/// otherwise untrimmed (a carriage return stays). "" when the file is missing
/// or empty; "" and the message "Failed to open install agent URL file" when
/// it exists but cannot be opened or is no regular file (a FIFO, a device or
/// a directory, never waited on).
std::string read_agent_url(const std::string& url_file_path, ReportFn report);
