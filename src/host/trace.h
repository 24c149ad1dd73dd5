// A trace for support: with QZ_BOOTSTRAP_TRACE=1, one line per decision on
// standard error, so that a user can show why a run did what it did.
#pragma once

#include <string>

/// True when QZ_BOOTSTRAP_TRACE is exactly "1" (read once, at the first call).
bool tracing();

/// `url` as a trace may show it: without user information ("user:password@"),
/// query or fragment, which may hold secrets (a presigned link's signature, a
/// token), each replaced by a mark that says something was there
/// ("https://<hidden>@host/path?<hidden>"), and escaped by shown_text(), as
/// a redirect's target is the server's text.
std::string url_for_trace(const std::string& url);

/// With tracing(), writes "qz-trace <ms> ms: <text>" and a line feed to
/// standard error, <ms> being the milliseconds since the process started;
/// nothing otherwise. One call per decision, so that a call site stays one
/// line.
/// Whatever came from outside (a server, a file, the environment) goes into
/// `text` through shown_text(), where it is inserted.
void trace(const std::string& text);
