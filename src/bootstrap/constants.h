// Names under which the bootstrap finds and keeps things. One executable
// serves one release and one platform; a build for another one changes only
// this file (or the QZ_RELEASE_LABEL / QZ_PLATFORM_TAG compile definitions).
#pragma once

#include <string>

/// Inserted between a directory and a name when paths are joined.
extern const std::string path_separator;
/// The release this executable installs for; selects the cache subtree.
extern const std::string release_label;
/// The platform directory name within the cache.
extern const std::string platform_tag;
/// File name of the install-agent archive in the work directory.
extern const std::string agent_archive_name;
/// Directory inside the cache root that holds the unpacked agent.
extern const std::string agent_directory_name;
/// The per-user cache root relative to the home base, with one trailing
/// separator and none leading.
extern const std::string cache_root_relative_path;
/// File name of the entity-tag record in the cache root.
extern const std::string entity_tag_file_name;

/// Other fixed names of the payload and the agent.
extern const char* const url_file_name;
extern const char* const bundle_file_name;
extern const char* const agent_entry_name;
extern const char* const local_archive_prefix;
extern const char* const local_archive_suffix;
