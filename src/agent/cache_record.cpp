/*
 * Keeps what is known of the cached agent as a text file of two to four lines: entity tag, request
 * URL, then optionally a key and a signing time. record_text() writes the form that read_record()
 * takes apart, so a change to one needs the same change in the other. Content that breaks the form
 * reads as no record, and record_matches() then answers false.
 */
#include "agent/cache_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "host/directory_file.h"
#include "installer_names.h"

namespace {

/// The longest record read: a URL as long as libcurl takes, an entity tag
/// line, a fingerprint and a timestamp fit well within it.
constexpr std::size_t max_record_size = 64 * 1024;
/// minisign's key id in hex: one to sixteen upper-case digits.
constexpr std::size_t max_key_id_digits = 16;
/// SHA-256 in hex.
constexpr std::size_t fingerprint_digits = 64;
const std::string timestamp_prefix = "timestamp:";
// Nineteen nines still fit in 64 bits, whose maximum is 18446744073709551615, so the loop in
// parse_timestamp_line() cannot overflow; twenty digits could.
constexpr std::size_t max_timestamp_digits = 19;

// True for empty text too, so callers check the length themselves.
bool all_of(const std::string& text, const char* allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

bool is_key_id(const std::string& line) {
    return !line.empty() && line.size() <= max_key_id_digits && all_of(line, "0123456789ABCDEF");
}

bool is_fingerprint(const std::string& line) {
    return line.size() == fingerprint_digits && all_of(line, "0123456789abcdef");
}

std::optional<std::uint64_t> parse_timestamp_line(const std::string& line) {
    if (line.compare(0, timestamp_prefix.size(), timestamp_prefix) != 0) {
        return std::nullopt;
    }
    const std::string digits = line.substr(timestamp_prefix.size());
    if (digits.empty() || digits.size() > max_timestamp_digits || !all_of(digits, "0123456789")) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char digit : digits) {
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    return value;
}

}  // namespace

std::string record_text(const CacheRecord& record) {
    std::string text = record.entity_tag + "\n" + record.request_url + "\n";
    // Lines are told apart by position, so a time is written only after a key: in third place it
    // would be refused on reading.
    if (!record.key.empty()) {
        text += record.key + "\n";
        if (record.signed_at) {
            text += timestamp_prefix + std::to_string(*record.signed_at) + "\n";
        }
    }
    return text;
}

std::optional<CacheRecord> read_record(const TrustedDirectory& cache_root) {
    const std::optional<std::string> read =
        read_directory_file(cache_root, entity_tag_file_name, max_record_size);
    // The last newline shows that the final line is whole, and it lets find() below succeed for
    // each line.
    if (!read || read->empty() || read->back() != '\n') {
        return std::nullopt;
    }
    const std::string& content = *read;
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    // For "a\nb\n" start goes 0, 2, 4 and the loop ends with two lines, with no empty one after
    // the last newline.
    while (start < content.size()) {
        const std::string::size_type end = content.find('\n', start);
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 2 || lines.size() > 4) {
        return std::nullopt;
    }
    CacheRecord record{lines[0], lines[1]};
    if (lines.size() >= 3) {
        // The third line is a 64-digit fingerprint or, only when no time follows, a key id of up
        // to 16 digits.
        if (!is_fingerprint(lines[2]) && !(lines.size() == 3 && is_key_id(lines[2]))) {
            return std::nullopt;
        }
        record.key = lines[2];
    }
    if (lines.size() == 4) {
        record.signed_at = parse_timestamp_line(lines[3]);
        if (!record.signed_at) {
            return std::nullopt;
        }
    }
    return record;
}

bool record_matches(const TrustedDirectory& cache_root, const CacheRecord& record) {
    if (record.entity_tag.empty()) {
        return false;
    }
    const std::optional<CacheRecord> found = read_record(cache_root);
    // signed_at is not compared: a record that differs only in its time still matches.
    if (!found || found->entity_tag != record.entity_tag ||
        found->request_url != record.request_url) {
        return false;
    }
    // A verified agent is no less trustworthy for a run that verifies nothing.
    return record.key.empty() || found->key == record.key;
}

bool remove_record(const TrustedDirectory& cache_root) {
    // A record that was already absent counts as removed.
    return unlinkat(cache_root.fd(), entity_tag_file_name, 0) == 0 || errno == ENOENT;
}

bool store_record(const TrustedDirectory& cache_root, const CacheRecord& record) {
    // Without an entity tag nothing is written and an existing record stays; record_matches()
    // could not match such a record anyway.
    if (record.entity_tag.empty()) {
        return false;
    }
    return replace_directory_file(cache_root, entity_tag_file_name, record_text(record));
}
