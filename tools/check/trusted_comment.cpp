/*
 * Scans tab-separated fields from left to right and returns the first whose name matches.
 */
#include "trusted_comment.h"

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
            // With "timestamp:1700000000\tfile:agent.zip", "file" matches at start 21, end 35: 9
            // characters from 26, "agent.zip".
            return comment.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    return std::nullopt;
}
