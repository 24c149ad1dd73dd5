#include "payload/agent_url.h"

#include <sys/stat.h>

#include "host/file.h"

std::string read_agent_url(const std::string& url_file_path, ReportFn report) {
    struct stat info;
    if (stat(url_file_path.c_str(), &info) != 0) {
        return std::string();
    }
    const File file(std::fopen(url_file_path.c_str(), "rb"));
    if (!file) {
        report("Failed to open install agent URL file", true);
        return std::string();
    }
    return read_line(file.get());
}
