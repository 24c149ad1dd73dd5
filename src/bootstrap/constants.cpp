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
const std::string entity_tag_header_prefix = "ETag: ";

const char* const url_file_name = "installAgentURL.txt";
const char* const bundle_file_name = "bundle.zip";
const char* const agent_entry_name = "install";
const char* const local_archive_prefix = "InstallAgent_";
const char* const local_archive_suffix = ".zip";
const char* const scratch_template = "/tmp/qzXXXXXX";
const char* const fallback_home = "/tmp";
const char* const test_mode_variable = "__QZ_BOOTSTRAP_INSTALLER_UNITTEST__";
const char* const agent_url_override_variable = "QZ_INTERNAL_INSTALL_AGENT_URL";
const std::vector<std::string> unzip_option_variables = {"UNZIP", "UNZIPOPT"};

const long download_max_redirects = 20;
const long download_connect_timeout_seconds = 30;
const long download_low_speed_bytes_per_second = 1;
// QZ_TEST_LOW_SPEED_SECONDS exists only in the test build bootstrap_short_stall
// (CMakeLists.txt), so that the stall test need not wait a minute; the
// bootstrap that ships is never built with it.
#ifdef QZ_TEST_LOW_SPEED_SECONDS
const long download_low_speed_seconds = QZ_TEST_LOW_SPEED_SECONDS;
#else
const long download_low_speed_seconds = 60;
#endif
const long download_buffer_bytes = 100 * 1024;
