// Taking an agent download up again where the line cut it off: which
// failures are worth it, what the request for the rest carries, how its
// answer continues the file, and the pause before it.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "host/status_line.h"

/// How many times an archive transfer that the line cut is taken up again
/// before its failure stands.
constexpr int archive_retries = 3;

/// Whether a transfer that ended with `code` was cut by the line (dropped or
/// reset, timed out or below the minimum rate, nothing answered, the host
/// not reachable again), which a later request may get past. Not an
/// interrupt, nor a refused certificate, an answer judged wrong, a full
/// place or the size bound: a new request would meet those again, or the
/// user asked for the end.
bool line_failed(CURLcode code);

/// The entity-tag that If-Range may carry for an ETag header line as
/// capture_entity_tag() keeps it (`ETag: "v1"` and a carriage return): its
/// value, when that is a strong entity-tag (a quoted string of visible
/// characters and bytes above 0x7f, no quote inside); "" for none, a weak
/// one (which If-Range may not carry) or anything malformed.
std::string strong_validator(const std::string& tag_line);

/// A Content-Range header value of one part, "bytes <first>-<last>/<whole>".
struct ContentRange {
    curl_off_t first = 0;
    curl_off_t last = 0;
    /// The whole representation's length; -1 when the server wrote "*".
    curl_off_t whole = -1;
};

/// `value` read as a ContentRange; nothing when it is not exactly one (the
/// unit "bytes" in any case, decimal numbers, first <= last < whole).
std::optional<ContentRange> parse_content_range(const char* value);

/// What the answer to a request for the archive from byte `offset` on,
/// sent with `If-Range: <validator>`, does to the file.
enum class RangeAnswer {
    continues,  ///< 206 with the rest: appended, the digest goes on over it
    restarts,   ///< 200: the whole archive again (another version, or no ranges)
    refused,    ///< anything else: the transfer fails
};

/// Judges the final answer to such a request from its `status` and its
/// Content-Range and ETag header values (null when absent): a 206 continues
/// when its one part starts at `offset` and runs to the end of the whole
/// (when it names the whole's length), and its ETag is `validator`, whose
/// bytes the file holds; a 200 restarts; anything else is refused.
RangeAnswer judge_range_answer(long status, const char* content_range, const char* entity_tag,
                               curl_off_t offset, const std::string& validator);

/// Waits before retry `retry` of archive_retries, as long as
/// resume_pause_milliseconds() says, while `line` says that the download is
/// retrying. False when the run is interrupted meanwhile: the wait ends
/// within a tenth of a second of SIGINT, SIGTERM or SIGHUP.
bool pause_before_retry(int retry, StatusLine& line);
