/*
 * Keeps, in one text file of the trusted cache root, the latest signing time accepted for each
 * pair of key and file name. Reading goes from the file's text through parse_line() to a list with
 * one entry per pair, which a lookup searches and a raise changes and writes back whole. Names are
 * encoded on the way in and compared in that form, never decoded. Lookups take no lock; a raise
 * holds a lock of its own from its read to its write.
 */
#include "agent/signing_floor.h"

#include <algorithm>
#include <vector>

#include "agent/cache_lock.h"
#include "download/signature.h"
#include "host/directory_file.h"
#include "installer_names.h"

namespace {

/// SHA-256 in hex, as key_fingerprint() writes it.
constexpr std::size_t fingerprint_digits = 64;

// One parsed line. `encoded_file` stays as encoded_name() wrote it, so a caller must encode the
// name it looks for before comparing.
struct FloorLine {
    std::string key;
    std::string encoded_file;
    std::uint64_t signed_at = 0;
};

/// `file` as a floor line holds it: one word of printable ASCII, so that no
/// name (a percent-decoded URL may hold a line feed) can make a line of its own.
std::string encoded_name(const std::string& file) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : file) {
        // Without the cast, a byte from 0x80 up could be a negative char, and the shift below
        // would index before `digits`.
        const auto byte = static_cast<unsigned char>(c);
        // A space is escaped because it separates the fields, and '%' itself so that two names
        // cannot share one encoding: "a b" becomes "a%20b", while "a%20b" becomes "a%2520b".
        if (byte < '!' || byte > '~' || byte == '%') {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0f];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

/// True when `text` is a name as encoded_name() writes it.
bool is_encoded_name(const std::string& text) {
    static const std::string hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '!' || text[i] > '~') {
            return false;
        }
        // An escape needs two upper-case digits after its '%': in "a%2" the '%' is at 1 and 1 + 2
        // reaches the size 3, so the name is refused before text[i + 2] is read.
        if (text[i] == '%' && (i + 2 >= text.size() || hex.find(text[i + 1]) == hex.npos ||
                               hex.find(text[i + 2]) == hex.npos)) {
            return false;
        }
    }
    return true;
}

// The order parse_line() expects: key, time, name. `encoded_file` must already be encoded.
std::string line_text(const std::string& key, const std::string& encoded_file,
                      std::uint64_t signed_at) {
    return key + " " + std::to_string(signed_at) + " " + encoded_file + "\n";
}

bool is_fingerprint(const std::string& text) {
    return text.size() == fingerprint_digits &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

/// The line `line` (without its line feed), when it is in the form that
/// signing_floor_line() writes.
std::optional<FloorLine> parse_line(const std::string& line) {
    const std::size_t first = line.find(' ');
    // With no first space `second` is npos too, so the one test below covers both. In "K 17 a" the
    // spaces are at 1 and 4, and the time is the 4 - 1 - 1 = 2 characters from 2. A third space
    // would fall into the name, which is_encoded_name() refuses.
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    FloorLine parsed{line.substr(0, first), line.substr(second + 1)};
    const std::optional<std::uint64_t> time =
        parse_decimal_time(line.substr(first + 1, second - first - 1));
    if (!time || !is_fingerprint(parsed.key) || !is_encoded_name(parsed.encoded_file)) {
        return std::nullopt;
    }
    parsed.signed_at = *time;
    return parsed;
}

/// The well-formed lines of the floor file, one per key and name (the
/// latest time of each).
std::vector<FloorLine> read_floor(const TrustedDirectory& cache_root) {
    std::vector<FloorLine> lines;
    const std::optional<std::string> text =
        read_directory_file(cache_root, signing_floor_file_name, max_signing_floor_size);
    if (!text) {
        return lines;
    }
    std::size_t start = 0;
    while (start < text->size()) {
        const std::size_t end = text->find('\n', start);
        if (end == std::string::npos) {
            break;  // a line without its line feed was never finished
        }
        const std::optional<FloorLine> line = parse_line(text->substr(start, end - start));
        // Advanced before the line is judged, so that a malformed line is skipped instead of being
        // read forever.
        start = end + 1;
        if (!line) {
            continue;
        }
        bool merged = false;
        for (FloorLine& kept : lines) {
            if (kept.key == line->key && kept.encoded_file == line->encoded_file) {
                // Lines with times 5 and 9 for one pair leave 9, whatever their order.
                // raise_signing_floor() relies on the single entry, since it returns at the first
                // match.
                kept.signed_at = std::max(kept.signed_at, line->signed_at);
                merged = true;
            }
        }
        if (!merged) {
            lines.push_back(*line);
        }
    }
    return lines;
}

}  // namespace

std::string signing_floor_line(const std::string& key, const std::string& file,
                               std::uint64_t signed_at) {
    return line_text(key, encoded_name(file), signed_at);
}

std::optional<std::uint64_t> stored_signing_floor(const TrustedDirectory& cache_root,
                                                  const std::string& key, const std::string& file) {
    const std::string name = encoded_name(file);
    for (const FloorLine& line : read_floor(cache_root)) {
        if (line.key == key && line.encoded_file == name) {
            return line.signed_at;
        }
    }
    return std::nullopt;
}

// `key` must be a fingerprint as is_fingerprint() accepts it: any other would be written, but
// dropped at the next read.
FloorRaise raise_signing_floor(const TrustedDirectory& cache_root, const std::string& key,
                               const std::string& file, std::uint64_t signed_at, ReportFn report) {
    // A lock file apart from the cache's: replace_agent() gets here with the cache already held
    // exclusively, and a run without the cache while another may hold it.
    CacheLock lock(cache_root, report, signing_floor_lock_file_name);
    switch (lock.wait_for(LockKind::exclusive)) {
        case LockWait::taken:
            break;
        case LockWait::interrupted:
            return FloorRaise::interrupted;
        case LockWait::timed_out:
        case LockWait::unavailable:
            return FloorRaise::failed;
    }
    // Read again under the lock: what another run wrote meanwhile counts.
    std::vector<FloorLine> lines = read_floor(cache_root);
    const std::string name = encoded_name(file);
    bool found = false;
    for (FloorLine& line : lines) {
        if (line.key == key && line.encoded_file == name) {
            // An equal or later floor stands and nothing is written: the time never goes down.
            if (line.signed_at >= signed_at) {
                return FloorRaise::done;
            }
            line.signed_at = signed_at;
            found = true;
        }
    }
    if (!found) {
        lines.push_back(FloorLine{key, name, signed_at});
    }
    std::string text;
    // Other pairs' lines are written back too, since the text replaces the whole file; lines that
    // parse_line() refused are gone after this.
    for (const FloorLine& line : lines) {
        text += line_text(line.key, line.encoded_file, line.signed_at);
    }
    return replace_directory_file(cache_root, signing_floor_file_name, text) ? FloorRaise::done
                                                                             : FloorRaise::failed;
}
