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
/// Response-header prefix that carries the entity tag (compared without case).
extern const std::string entity_tag_header_prefix;

/// Other fixed names of the payload, the agent and the environment.
extern const char* const url_file_name;
extern const char* const bundle_file_name;
/// The vendor's minisign public key, carried by installers that only run
/// an agent signed with it.
extern const char* const agent_key_file_name;
extern const char* const agent_entry_name;
extern const char* const local_archive_prefix;
extern const char* const local_archive_suffix;
extern const char* const scratch_template;
extern const char* const fallback_home;
extern const char* const test_mode_variable;
extern const char* const agent_url_override_variable;

/// Bounds on the agent download, so that a hostile or broken server can hold
/// the installer neither forever nor in a redirect loop. No bound limits the
/// total time: a large agent on a slow line must still arrive.
extern const long download_max_redirects;
extern const long download_connect_timeout_seconds;
extern const long download_low_speed_bytes_per_second;
extern const long download_low_speed_seconds;
/// libcurl's receive buffer: its default of 16 KiB makes a large agent cost
/// six times the system calls per byte that the curl tool (100 KiB) needs.
extern const long download_buffer_bytes;
