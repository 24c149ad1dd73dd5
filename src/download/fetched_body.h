// What came in answer to the archive's GET, told before anything parses it:
// a ZIP archive, a web page (a captive portal's or a proxy's login or block
// page), or something else; and whether the server encoded the body, which
// the download never asks for.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "report.h"

/// A header's value as the server sent it; nothing when it sent none.
using HeaderValue = std::optional<std::string>;

/// The value of the last answer's header `name` on `handle` (after
/// redirects); nothing when it had none.
HeaderValue response_header(CURL* handle, const char* name);

/// True for a Content-Type of a web page, text/html or application/xhtml+xml,
/// in any case of letters and with any parameters ("text/HTML; charset=utf-8").
bool is_web_page_type(const HeaderValue& content_type);

/// True for a Content-Encoding that changes the body's bytes: anything but
/// none, an empty value or "identity". Such an answer's Content-Length counts
/// the encoded bytes, not the archive's.
bool is_encoded(const HeaderValue& content_encoding);

/// True when the file open as `fd` begins as a ZIP archive: with a local file
/// header, or with an end-of-central-directory record (an empty archive).
/// Reads its first four bytes alone (one pread); nothing is parsed.
bool starts_as_zip(int fd);

/// After AgentDownload::fetch(): true when the body in `archive_fd` begins as
/// a ZIP archive, whatever `content_type` says (its bytes say what it is).
/// Otherwise false after reporting that the server sent a web page (by
/// `content_type`, see is_web_page_type()) or no archive (naming its
/// Content-Type). Nothing is unpacked or parsed, so it may, and does, come
/// before a signature is judged: the signature of a web page could only say
/// that it does not match, where the truer line names the page.
bool fetched_an_archive(const HeaderValue& content_type, int archive_fd, ReportFn report);

/// The line for a body that the server encoded with `content_encoding` and
/// that this libcurl cannot decode (CURLE_BAD_CONTENT_ENCODING).
std::string undecodable_body_message(const HeaderValue& content_encoding);
