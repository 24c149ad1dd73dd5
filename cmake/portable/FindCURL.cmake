# FindCURL for the portable build: the static libcurl installed under
# QZ_CURL_PREFIX, as the imported target CURL::libcurl, with the static
# OpenSSL libraries (QZ_OPENSSL_PREFIX, see Portable.cmake), the static zlib
# that its gzip and deflate decoders inflate with (QZ_ZLIB_PREFIX, as
# ZLIB::ZLIB) and the C library's parts that it needs.
#
# Only this prefix is searched, so a libcurl of the build system's can never
# take its place.

set(_qz_curl_library "${QZ_CURL_PREFIX}/lib/libcurl.a")
set(_qz_curl_header "${QZ_CURL_PREFIX}/include/curl/curl.h")
set(_qz_curl_version_header "${QZ_CURL_PREFIX}/include/curl/curlver.h")

if(EXISTS "${_qz_curl_library}" AND EXISTS "${_qz_curl_header}")
    set(CURL_LIBRARY "${_qz_curl_library}")
    set(CURL_INCLUDE_DIR "${QZ_CURL_PREFIX}/include")
    file(STRINGS "${_qz_curl_version_header}" _qz_curl_version_line
         REGEX "^#define[ \t]+LIBCURL_VERSION[ \t]+\"[^\"]*\"")
    string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" CURL_VERSION_STRING "${_qz_curl_version_line}")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
if(CURL_FIND_QUIETLY)
    find_package(OpenSSL QUIET)
    find_package(ZLIB QUIET)
    find_package(Threads QUIET)
else()
    find_package(OpenSSL)
    find_package(ZLIB)
    find_package(Threads)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CURL
    REQUIRED_VARS CURL_LIBRARY CURL_INCLUDE_DIR OPENSSL_FOUND ZLIB_FOUND Threads_FOUND
    VERSION_VAR CURL_VERSION_STRING
    REASON_FAILURE_MESSAGE "expected a static libcurl in QZ_CURL_PREFIX=${QZ_CURL_PREFIX}, OpenSSL's static libraries and zlib's static library in QZ_ZLIB_PREFIX=${QZ_ZLIB_PREFIX}")

if(CURL_FOUND)
    set(CURL_LIBRARIES "${CURL_LIBRARY}")
    set(CURL_INCLUDE_DIRS "${CURL_INCLUDE_DIR}")
    if(NOT TARGET CURL::libcurl)
        add_library(CURL::libcurl STATIC IMPORTED)
        # libcurl resolves names on a thread of its own; OpenSSL is built
        # without dlopen (no engines or modules); zlib comes after libcurl,
        # whose decoders call it.
        set_target_properties(CURL::libcurl PROPERTIES
            IMPORTED_LOCATION "${CURL_LIBRARY}"
            IMPORTED_LINK_INTERFACE_LANGUAGES C
            INTERFACE_INCLUDE_DIRECTORIES "${CURL_INCLUDE_DIR}"
            INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
            INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
    endif()
endif()

unset(_qz_curl_library)
unset(_qz_curl_header)
unset(_qz_curl_version_header)
unset(_qz_curl_version_line)
