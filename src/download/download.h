// Fetching the install-agent archive, unless the cached agent is current.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "bootstrap/report.h"

/// Sends a HEAD request for the agent URL ($QZ_INTERNAL_INSTALL_AGENT_URL when
/// set, even empty, else `url`), following redirects. When the cached agent
/// exists and the server's entity tag equals the record, returns true and
/// leaves `archive_path` empty. Otherwise removes the cached agent, GETs the
/// archive into `archive_path`, records the new tag and returns true. Returns
/// false after reporting exactly one message when anything fails. Only HTTP
/// and HTTPS are spoken, and a redirect never leaves HTTPS once it started.
bool download_agent(const std::string& archive_path, const std::string& url, ReportFn report);

/// download_agent() against the cache at `cache_root`. With an empty
/// `cache_root` no cache is looked at, removed or recorded: the archive is
/// always fetched. For caches that another user could have planted.
bool download_agent_for_cache(const std::string& archive_path, const std::string& url,
                              const std::string& cache_root, ReportFn report);

/// libcurl body callback: fwrite() of its arguments into `file` (a FILE*).
std::size_t write_archive_data(char* data, std::size_t size, std::size_t count, void* file);
