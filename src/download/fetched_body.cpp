/*
 * Decides whether the body that was fetched can be an agent archive, and words the error when it
 * is not. The file's first bytes decide; the Content-Type serves to choose between the web page
 * message and the general one. Header values stay optional throughout, so an absent header is told
 * apart from an empty one. Values put into messages pass through shown_text() first.
 */
#include "download/fetched_body.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "download/download.h"
#include "host/file.h"
#include "host/trace.h"
#include "shown_text.h"

namespace {

/// A header value's media type, without parameters and surrounding blanks.
std::string media_type(const std::string& value) {
    // Without a semicolon, find() gives npos and substr() keeps the whole value.
    const std::string type = value.substr(0, value.find(';'));
    const std::size_t first = type.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    // " text/html ; charset=utf-8" ends up as "text/html".
    return type.substr(first, type.find_last_not_of(" \t") - first + 1);
}

bool equals_ignoring_case(const std::string& text, const char* wanted) {
    return strcasecmp(text.c_str(), wanted) == 0;
}

/// How a header is named in a message: its value, escaped, or "none".
std::string shown_header(const HeaderValue& value) {
    return value ? shown_text(*value) : std::string("none");
}

}  // namespace

HeaderValue response_header(CURL* handle, const char* name) {
    curl_header* header = nullptr;
    // Index 0 takes the first header of that name, and request -1 means the last request of a
    // redirect chain.
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr) {
        return std::nullopt;
    }
    // Copied because libcurl owns the header structure and may overwrite it on later calls.
    return std::string(header->value);
}

bool is_web_page_type(const HeaderValue& content_type) {
    if (!content_type) {
        return false;
    }
    const std::string type = media_type(*content_type);
    return equals_ignoring_case(type, "text/html") ||
           equals_ignoring_case(type, "application/xhtml+xml");
}

bool is_encoded(const HeaderValue& content_encoding) {
    if (!content_encoding) {
        return false;
    }
    const std::string coding = media_type(*content_encoding);
    // media_type() serves here to trim blanks: " identity " counts as not encoded, "gzip" as
    // encoded, and a blank value as none.
    return !coding.empty() && !equals_ignoring_case(coding, "identity");
}

bool starts_as_zip(int fd) {
    // "PK" and the record's kind: a local file header (3, 4) starts every
    // archive that holds a member; an end record (5, 6) alone is an empty one.
    unsigned char first[4] = {};
    // A body that cannot supply four bytes, such as an empty one, is no archive.
    if (!read_exactly_at(fd, 0, first, sizeof first)) {
        return false;
    }
    return first[0] == 'P' && first[1] == 'K' &&
           ((first[2] == 3 && first[3] == 4) || (first[2] == 5 && first[3] == 6));
}

bool fetched_an_archive(const HeaderValue& content_type, int archive_fd, ReportFn report) {
    const std::string sent = "Content-Type " + shown_header(content_type);
    // Tested before the type, so an archive mislabelled as text/html is still accepted.
    if (starts_as_zip(archive_fd)) {
        trace("archive received: begins as a ZIP archive (" + sent + ")");
        return true;
    }
    if (is_web_page_type(content_type)) {
        trace("archive received: a web page (" + sent + "), no ZIP archive");
        report(std::string("Error: The server sent a web page instead of the install agent: a "
                           "proxy or captive portal may be in the way") +
                   download_advice,
               true);
        return false;
    }
    trace("archive received: does not begin as a ZIP archive (" + sent + ")");
    report(
        "Error: The server did not send an install agent archive (" + sent + ")" + download_advice,
        true);
    return false;
}

std::string undecodable_body_message(const HeaderValue& content_encoding) {
    return "Error: The server sent the install agent encoded (Content-Encoding " +
           shown_header(content_encoding) + "), which this installer cannot decode" +
           download_advice;
}
