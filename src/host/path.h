// Joining paths: the one rule by which a directory and a name make a path.
#pragma once

#include <string>

/// `directory`, the path separator and `name`; the separator is left out when
/// `directory` is empty or already ends in one (as "/" does), so that no
/// path gains a doubled or a leading separator it did not have.
std::string join_path(const std::string& directory, const std::string& name);
