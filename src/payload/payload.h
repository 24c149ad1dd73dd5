// Unpacking the ZIP payload appended to the running executable.
#pragma once

#include <string>

/// Runs "unzip -qq <executable> -d <target_directory>" on our own file.
/// Returns 0 when unzip exited normally, whatever its exit code, and 201 when
/// it was ended by a signal or no shell could be started. Reports nothing: a
/// payload that did not unpack shows up as a missing URL file.
int extract_payload(const std::string& target_directory);
