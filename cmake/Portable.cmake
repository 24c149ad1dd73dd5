# The portable release build (QZ_PORTABLE=ON): everything but the C library
# is linked in, so the bootstrap starts on any x86-64 Linux whose C library
# is at least as new as the one it was built against. scripts/build-portable
# builds the static libcurl and runs this build inside an old Debian release.
#
# libcurl comes from QZ_CURL_PREFIX (a static build with OpenSSL only),
# OpenSSL's static libraries from the build system, libstdc++ and libgcc from
# the compiler.

set(QZ_CURL_PREFIX "" CACHE PATH "Install prefix of the static libcurl that QZ_PORTABLE links")
if(NOT QZ_CURL_PREFIX)
    message(FATAL_ERROR "QZ_PORTABLE needs QZ_CURL_PREFIX, the prefix of a static libcurl "
                        "(scripts/build-portable builds one)")
endif()

# libcrypto is linked directly as well (signature checks), so every search
# for OpenSSL, the top level's and FindCURL's alike, finds only the static
# libraries.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Our FindCURL.cmake takes the place of CMake's, which knows nothing of the
# libraries that a static libcurl needs.
list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/portable")

add_link_options(-static-libstdc++ -static-libgcc)
