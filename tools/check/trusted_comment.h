// Reading what minisign writes into a signature's trusted comment, and the
// file name that it should match.
#pragma once

#include <optional>
#include <string>

/// The value of the field `name` ("timestamp", "file") among the
/// tab-separated "name:value" fields that minisign writes into a trusted
/// comment ("timestamp:1700000000\tfile:agent.zip\thashed"); nullopt when
/// there is no such field. The first one counts.
std::optional<std::string> comment_field(const std::string& comment, const std::string& name);

/// The last path segment of `url` without query or fragment, percent-decoded:
/// the name of the file that the URL serves, as minisign would have been
/// given it ("a%20b.zip" for ".../a%20b.zip?x" gives "a b.zip").
std::string served_file_name(const std::string& url);
