#include "trusted_comment.h"

#include <cctype>
#include <string>

std::optional<std::string> comment_field(const std::string& comment, const std::string& name) {
    const std::string prefix = name + ":";
    std::size_t start = 0;
    while (start <= comment.size()) {
        std::size_t end = comment.find('\t', start);
        if (end == std::string::npos) {
            end = comment.size();
        }
        if (comment.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size()) {
            return comment.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string served_file_name(const std::string& url) {
    const std::string path = url.substr(0, url.find_first_of("?#"));
    const std::string segment = path.substr(path.rfind('/') + 1);
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const bool escaped = segment[i] == '%' && i + 2 < segment.size() &&
                             std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
                             std::isxdigit(static_cast<unsigned char>(segment[i + 2]));
        if (escaped) {
            decoded += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += segment[i];
        }
    }
    return decoded;
}
