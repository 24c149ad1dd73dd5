// Making an unpacked install agent available.
#pragma once

#include <string>

#include "bootstrap/report.h"

/// `work_directory` + "/InstallAgent.zip"; the "/" is left out when the
/// directory already ends in one.
std::string local_archive_path(const std::string& work_directory);

/// True when `name` begins with "InstallAgent_" and ends in ".zip" (case
/// matters): the other names a carried agent archive may have.
bool is_local_archive_name(const std::string& name);

/// The path of the agent's entry script, or "" after reporting why not. An
/// agent archive carried in `work_directory` is unpacked there, with no
/// network or cache. Otherwise the per-user cache is used: the server is
/// asked whether the cached agent is current (so an unreachable server fails
/// the run even with an agent cached), and a fresh archive is downloaded into
/// the work directory and unpacked into the cache.
std::string provision_agent(const std::string& work_directory, const std::string& agent_url,
                            ReportFn report);
