// C streams owned by RAII, and reading a line from one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

/// An open C stream, closed when the owner goes away (a failed close is ignored).
using File = std::unique_ptr<std::FILE, FileCloser>;

/// The bytes of `file` up to its next line feed (consumed, not kept) or its
/// end, untrimmed. Stops early once the line is longer than `limit`, for
/// callers that only care whether it equals something shorter.
std::string read_line(std::FILE* file, std::size_t limit = std::string::npos);
