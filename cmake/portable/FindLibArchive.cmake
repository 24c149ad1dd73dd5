# FindLibArchive for the portable build: the static libarchive installed
# under QZ_LIBARCHIVE_PREFIX, as the imported target LibArchive::LibArchive,
# with the static zlib it inflates ZIP members with (QZ_ZLIB_PREFIX, as
# ZLIB::ZLIB) linked after it. Portable.cmake names both files in
# LibArchive_LIBRARY, LibArchive_INCLUDE_DIR, ZLIB_LIBRARY and
# ZLIB_INCLUDE_DIR.
#
# Nothing else is searched, so a libarchive or zlib of the build system's can
# never take their place.

set(_qz_libarchive_header "${LibArchive_INCLUDE_DIR}/archive.h")
if(EXISTS "${LibArchive_LIBRARY}" AND EXISTS "${_qz_libarchive_header}")
    file(STRINGS "${_qz_libarchive_header}" _qz_libarchive_version_line
         REGEX "^#define[ \t]+ARCHIVE_VERSION_ONLY_STRING[ \t]+\"[^\"]*\"")
    string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" LibArchive_VERSION "${_qz_libarchive_version_line}")
endif()

if(LibArchive_FIND_QUIETLY)
    find_package(ZLIB QUIET)
else()
    find_package(ZLIB)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LibArchive
    REQUIRED_VARS LibArchive_LIBRARY LibArchive_INCLUDE_DIR LibArchive_VERSION ZLIB_FOUND
    VERSION_VAR LibArchive_VERSION
    REASON_FAILURE_MESSAGE "expected a static libarchive in QZ_LIBARCHIVE_PREFIX=${QZ_LIBARCHIVE_PREFIX} and zlib's static library in QZ_ZLIB_PREFIX=${QZ_ZLIB_PREFIX}")

if(LibArchive_FOUND)
    set(LibArchive_LIBRARIES "${LibArchive_LIBRARY}")
    set(LibArchive_INCLUDE_DIRS "${LibArchive_INCLUDE_DIR}")
    if(NOT TARGET LibArchive::LibArchive)
        add_library(LibArchive::LibArchive STATIC IMPORTED)
        set_target_properties(LibArchive::LibArchive PROPERTIES
            IMPORTED_LOCATION "${LibArchive_LIBRARY}"
            IMPORTED_LINK_INTERFACE_LANGUAGES C
            INTERFACE_INCLUDE_DIRECTORIES "${LibArchive_INCLUDE_DIR}"
            INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
    endif()
endif()

unset(_qz_libarchive_header)
unset(_qz_libarchive_version_line)
