// Starting the install agent on the bundle.
#pragma once

#include <string>

#include "report.h"

/// Runs "sh <entry_script> -installbundle <work_directory>/bundle.zip" and
/// then argv[1] .. argv[argc - 1], each as one word, and waits. True only for
/// wait status 0. A failing agent is not reported here; an error while the
/// command is prepared reports "Failed to start the install agent".
bool launch_agent(const std::string& entry_script, const std::string& work_directory, int argc,
                  const char* const* argv, ReportFn report);
