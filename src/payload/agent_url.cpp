#include "payload/agent_url.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string read_agent_url(const std::string& url_file_path, ReportFn report) {
    struct stat info;
    if (stat(url_file_path.c_str(), &info) != 0) {
        return std::string();
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(url_file_path.c_str(), "rb"));
    if (!file) {
        report("Failed to open install agent URL file", true);
        return std::string();
    }
    std::string line;
    for (int c = std::getc(file.get()); c != EOF && c != '\n'; c = std::getc(file.get())) {
        line += static_cast<char>(c);
    }
    return line;
}
