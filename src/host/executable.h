// Where the running executable lies.
#pragma once

#include <cstdint>
#include <string>

/// The resolved absolute path of the running executable, or "" when it cannot
/// be read. Reads /proc/self/exe anew at each call.
std::string executable_path();

/// The directory part of executable_path(), without a trailing separator;
/// "" when the path is unknown or the executable lies directly under "/".
std::string executable_directory();

/// A name of the very file this process runs, to open it by:
/// "/proc/<our pid>/exe", or "" when executable_path() is unknown. Unlike the
/// executable's own path, it keeps naming the file that runs even when that
/// path is renamed or replaced meanwhile.
std::string running_executable_file();

/// Where the bytes of the 64-bit little-endian ELF file open as `fd` end, as
/// its header says: after its section header table, which the linker and
/// strip write last (what follows is data appended to it, such as a
/// payload). 0 for any other file, or when the header cannot be read. Reads
/// with pread only.
std::uint64_t elf_image_end(int fd);
