// Where the running executable lies.
#pragma once

#include <string>

/// The resolved absolute path of the running executable, or "" when it cannot
/// be read. Reads /proc/self/exe anew at each call.
std::string executable_path();

/// The directory part of executable_path(), without a trailing separator;
/// "" when the path is unknown or the executable lies directly under "/".
std::string executable_directory();
