#include "host/file.h"

std::string read_line(std::FILE* file, std::size_t limit) {
    std::string line;
    for (int c = std::getc(file); c != EOF && c != '\n'; c = std::getc(file)) {
        line += static_cast<char>(c);
        if (line.size() > limit) {
            break;
        }
    }
    return line;
}
