#include "download/resume.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "download/download_progress.h"
#include "download/resume_pause.h"
#include "host/interrupt.h"

namespace {

/// The longest single sleep of a pause: how late it may notice a signal that
/// another thread took (the handler only records, see interrupt.h).
constexpr long pause_slice_milliseconds = 100;

bool is_entity_tag_byte(unsigned char byte) {
    return byte == 0x21 || (byte >= 0x23 && byte <= 0x7e) || byte >= 0x80;
}

/// Reads a decimal number at `*text` that fits curl_off_t, and moves past it.
std::optional<curl_off_t> read_number(const char** text) {
    const char* at = *text;
    if (*at < '0' || *at > '9') {
        return std::nullopt;
    }
    curl_off_t number = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        const int digit = *at - '0';
        if (number > (std::numeric_limits<curl_off_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    *text = at;
    return number;
}

}  // namespace

bool line_failed(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_HTTP2:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

std::string strong_validator(const std::string& tag_line) {
    const std::size_t colon = tag_line.find(':');
    if (colon == std::string::npos) {
        return "";
    }
    const std::size_t first = tag_line.find_first_not_of(" \t", colon + 1);
    const std::size_t last = tag_line.find_last_not_of(" \t\r");
    if (first == std::string::npos || last <= first || tag_line[first] != '"' ||
        tag_line[last] != '"') {
        return "";
    }
    const std::string tag = tag_line.substr(first, last - first + 1);
    const bool strong = std::all_of(tag.begin() + 1, tag.end() - 1, [](char byte) {
        return is_entity_tag_byte(static_cast<unsigned char>(byte));
    });
    return strong ? tag : "";
}

std::optional<ContentRange> parse_content_range(const char* value) {
    static const char unit[] = "bytes ";
    if (value == nullptr || strncasecmp(value, unit, sizeof unit - 1) != 0) {
        return std::nullopt;
    }
    const char* at = value + sizeof unit - 1;
    ContentRange range;
    const std::optional<curl_off_t> first = read_number(&at);
    if (!first || *at++ != '-') {
        return std::nullopt;
    }
    const std::optional<curl_off_t> last = read_number(&at);
    if (!last || *at++ != '/') {
        return std::nullopt;
    }
    range.first = *first;
    range.last = *last;
    if (*at == '*') {
        ++at;
    } else {
        const std::optional<curl_off_t> whole = read_number(&at);
        if (!whole || *whole <= *last) {
            return std::nullopt;
        }
        range.whole = *whole;
    }
    if (*at != '\0' || range.last < range.first) {
        return std::nullopt;
    }
    return range;
}

RangeAnswer judge_range_answer(long status, const char* content_range, const char* entity_tag,
                               curl_off_t offset, const std::string& validator) {
    if (status == 200) {
        return RangeAnswer::restarts;
    }
    if (status != 206) {
        return RangeAnswer::refused;
    }
    const std::optional<ContentRange> range = parse_content_range(content_range);
    // The rest of the very bytes the file holds, to their end: anything else
    // would splice two versions or leave the archive short.
    if (!range || range->first != offset ||
        (range->whole >= 0 && range->last + 1 != range->whole)) {
        return RangeAnswer::refused;
    }
    // A 206 names the version of its bytes as a 200 would; one that names
    // none might be the rest of any version.
    if (entity_tag == nullptr || validator != entity_tag) {
        return RangeAnswer::refused;
    }
    return RangeAnswer::continues;
}

bool pause_before_retry(int retry, StatusLine& line) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(resume_pause_milliseconds(retry));
    const std::vector<std::string> forms = download_retry_forms(retry, archive_retries);
    for (;;) {
        if (interrupted_by() != 0) {
            return false;
        }
        line.draw(forms);
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            return true;
        }
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        const long slice = std::max(1L, std::min(left, pause_slice_milliseconds));
        // A signal taken by this thread ends the sleep at once (EINTR); the
        // loop then sees it.
        const struct timespec sleep_for = {slice / 1000, (slice % 1000) * 1000000L};
        nanosleep(&sleep_for, nullptr);
    }
}
