#include "payload/agent_url.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "host/file.h"

std::string read_agent_url(const std::string& url_file_path, ReportFn report) {
    struct stat info;
    if (stat(url_file_path.c_str(), &info) != 0) {
        return std::string();
    }
    // Only a regular file, opened without blocking: a FIFO in its place
    // (beside the executable, in test mode) cannot hold the run.
    Descriptor fd = open_regular_file(AT_FDCWD, url_file_path);
    const File file(fd ? fdopen(fd.get(), "rb") : nullptr);
    if (!file) {
        report("Failed to open install agent URL file", true);
        return std::string();
    }
    fd.release();  // the stream closes it
    return read_line(file.get());
}
