#include "bootstrap/constants.h"

#ifndef QZ_RELEASE_LABEL
#define QZ_RELEASE_LABEL "L2031c"
#endif
#ifndef QZ_PLATFORM_TAG
#define QZ_PLATFORM_TAG "tuxamd64"
#endif

// Defined in one translation unit, in this order, so that
// cache_root_relative_path is built from pieces that are already initialised.
const std::string path_separator = "/";
const std::string release_label = QZ_RELEASE_LABEL;
const std::string platform_tag = QZ_PLATFORM_TAG;
const std::string agent_archive_name = "InstallAgent.zip";
const std::string agent_directory_name = "installagent";
const std::string cache_root_relative_path = ".veltra" + path_separator + "app_installer_cache" +
                                             path_separator + release_label + path_separator +
                                             platform_tag + path_separator;
const std::string entity_tag_file_name = ".validatestring";

const char* const url_file_name = "installAgentURL.txt";
const char* const bundle_file_name = "bundle.zip";
const char* const agent_entry_name = "install";
const char* const local_archive_prefix = "InstallAgent_";
const char* const local_archive_suffix = ".zip";
