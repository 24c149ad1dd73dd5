// Creating directory trees.
#pragma once

#include <sys/types.h>

#include <string>

/// Makes sure one directory exists: creates `path` with `mode` when stat()
/// fails (ignoring the outcome of mkdir). Returns 0, or -1 with errno ENOTDIR
/// when something that is not a directory (or a link to one) is there.
int ensure_directory(const std::string& path, mode_t mode);

/// Creates `path` and its missing parents, each with `mode` (less the umask).
/// Returns 0, or -1 with errno ENOTDIR when a component is not a directory;
/// deeper components are then not attempted. A failed mkdir is not an error
/// here: the caller finds out when it uses the directory.
int make_directories(const std::string& path, mode_t mode);
