// Where the per-user agent cache lies and whether it holds a usable agent.
#pragma once

#include <string>

/// The directory the cache lies under: $HOME, or /tmp when HOME is unset or
/// empty. Reads HOME anew.
std::string home_base_directory();

/// The cache root for this release and platform, ending in "/": $HOME (or
/// /tmp when HOME is unset or empty), a "/" unless the base is one character
/// or already ends in one, then cache_root_relative_path. Reads HOME anew.
std::string cache_root_directory();

/// The cache root + "installagent/" when stat() finds its entry script (a
/// file, a directory or a link to one; a dangling link counts as none), else
/// "".
std::string cached_agent_directory();

/// cached_agent_directory() for the cache at `cache_root` (ending in "/").
std::string cached_agent_directory_in(const std::string& cache_root);

/// `directory` + "/" + "install"; the "/" is left out when `directory` is
/// empty or already ends in one.
std::string agent_entry_path(const std::string& directory);
