// Where the per-user agent cache lies, whether it can be trusted, and whether
// it holds a complete agent.
#pragma once

#include <optional>
#include <string>

#include "host/trusted_directory.h"

/// The directory the cache lies under: $HOME, or /tmp when HOME is unset or
/// empty. Reads HOME anew.
std::string home_base_directory();

/// The cache root for this release and platform, opened and checked: the home
/// base must be an existing absolute directory that only the user and root can
/// change, all the way from "/"; the levels of cache_root_relative_path below
/// it are created one at a time with mode 0700 where missing, without following
/// links, and must be the same. The home base itself is never created. Nothing
/// when any of that fails: the run then keeps no cache. Every later use goes
/// through the returned directory, so a path swapped afterwards changes
/// nothing.
std::optional<TrustedDirectory> open_agent_cache();

/// True when the cache holds a complete agent: "installagent" is a real
/// directory (not a link) and its "install" a regular file.
bool holds_complete_agent(const TrustedDirectory& cache_root);

/// `directory` + "/" + "install"; the "/" is left out when `directory` is
/// empty or already ends in one.
std::string agent_entry_path(const std::string& directory);
