// Reading the fields that minisign writes into a signature's trusted comment.
#pragma once

#include <optional>
#include <string>

/// The value of the field `name` ("timestamp", "file") among the
/// tab-separated "name:value" fields that minisign writes into a trusted
/// comment ("timestamp:1700000000\tfile:agent.zip\thashed"); nullopt when
/// there is no such field. The first one counts.
std::optional<std::string> comment_field(const std::string& comment, const std::string& name);
