# The portable release build (QZ_PORTABLE=ON): everything but the C library
# is linked in, so the bootstrap starts on any x86-64 Linux whose C library
# is at least as new as the one it was built against. scripts/build-portable
# builds the static OpenSSL, libcurl, libsodium, libarchive and zlib and runs
# this build inside an old Debian release.
#
# libcurl comes from QZ_CURL_PREFIX (a static build with OpenSSL and zlib only),
# OpenSSL's static libraries from QZ_OPENSSL_PREFIX, libsodium's from
# QZ_SODIUM_PREFIX, libarchive's from QZ_LIBARCHIVE_PREFIX (a static build
# with zlib only) and zlib's from QZ_ZLIB_PREFIX, libstdc++ and libgcc from
# the compiler.

set(QZ_CURL_PREFIX "" CACHE PATH "Install prefix of the static libcurl that QZ_PORTABLE links")
set(QZ_OPENSSL_PREFIX "" CACHE PATH "Install prefix of the static OpenSSL that QZ_PORTABLE links")
set(QZ_SODIUM_PREFIX "" CACHE PATH "Install prefix of the static libsodium that QZ_PORTABLE links")
set(QZ_LIBARCHIVE_PREFIX "" CACHE PATH "Install prefix of the static libarchive that QZ_PORTABLE links")
set(QZ_ZLIB_PREFIX "" CACHE PATH "Install prefix of the static zlib that QZ_PORTABLE links")
if(NOT QZ_CURL_PREFIX OR NOT QZ_OPENSSL_PREFIX OR NOT QZ_SODIUM_PREFIX OR NOT QZ_LIBARCHIVE_PREFIX
   OR NOT QZ_ZLIB_PREFIX)
    message(FATAL_ERROR "QZ_PORTABLE needs QZ_CURL_PREFIX, QZ_OPENSSL_PREFIX, QZ_SODIUM_PREFIX, "
                        "QZ_LIBARCHIVE_PREFIX and QZ_ZLIB_PREFIX, the prefixes of a static libcurl, "
                        "OpenSSL, libsodium, libarchive and zlib (scripts/build-portable builds them)")
endif()

# Every find_package(OpenSSL), ours for libcurl and any other, takes exactly
# these static libraries: naming the files leaves CMake's FindOpenSSL no room
# to pick up a library of the build system's.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${QZ_OPENSSL_PREFIX}")
set(OPENSSL_INCLUDE_DIR "${QZ_OPENSSL_PREFIX}/include" CACHE PATH "OpenSSL headers" FORCE)
set(OPENSSL_CRYPTO_LIBRARY "${QZ_OPENSSL_PREFIX}/lib/libcrypto.a" CACHE FILEPATH "libcrypto" FORCE)
set(OPENSSL_SSL_LIBRARY "${QZ_OPENSSL_PREFIX}/lib/libssl.a" CACHE FILEPATH "libssl" FORCE)
foreach(_qz_file IN ITEMS "${OPENSSL_INCLUDE_DIR}/openssl/opensslv.h" "${OPENSSL_CRYPTO_LIBRARY}"
                          "${OPENSSL_SSL_LIBRARY}")
    if(NOT EXISTS "${_qz_file}")
        message(FATAL_ERROR "QZ_OPENSSL_PREFIX=${QZ_OPENSSL_PREFIX} has no ${_qz_file}")
    endif()
endforeach()
unset(_qz_file)

# The same for libsodium (cmake/modules/FindSodium.cmake reads these).
set(SODIUM_INCLUDE_DIR "${QZ_SODIUM_PREFIX}/include" CACHE PATH "libsodium headers" FORCE)
set(SODIUM_LIBRARY "${QZ_SODIUM_PREFIX}/lib/libsodium.a" CACHE FILEPATH "libsodium" FORCE)
foreach(_qz_file IN ITEMS "${SODIUM_INCLUDE_DIR}/sodium.h" "${SODIUM_LIBRARY}")
    if(NOT EXISTS "${_qz_file}")
        message(FATAL_ERROR "QZ_SODIUM_PREFIX=${QZ_SODIUM_PREFIX} has no ${_qz_file}")
    endif()
endforeach()
unset(_qz_file)

# The same for libarchive and the zlib that it and libcurl inflate with (our
# cmake/portable/FindLibArchive.cmake and CMake's FindZLIB read these). On
# Linux archive.h needs no define for a static library (LIBARCHIVE_STATIC
# matters on Windows alone).
set(LibArchive_INCLUDE_DIR "${QZ_LIBARCHIVE_PREFIX}/include" CACHE PATH "libarchive headers" FORCE)
set(LibArchive_LIBRARY "${QZ_LIBARCHIVE_PREFIX}/lib/libarchive.a" CACHE FILEPATH "libarchive" FORCE)
set(ZLIB_INCLUDE_DIR "${QZ_ZLIB_PREFIX}/include" CACHE PATH "zlib headers" FORCE)
set(ZLIB_LIBRARY "${QZ_ZLIB_PREFIX}/lib/libz.a" CACHE FILEPATH "zlib" FORCE)
foreach(_qz_file IN ITEMS "${LibArchive_INCLUDE_DIR}/archive.h" "${LibArchive_LIBRARY}"
                          "${ZLIB_INCLUDE_DIR}/zlib.h" "${ZLIB_LIBRARY}")
    if(NOT EXISTS "${_qz_file}")
        message(FATAL_ERROR "QZ_LIBARCHIVE_PREFIX=${QZ_LIBARCHIVE_PREFIX} or "
                            "QZ_ZLIB_PREFIX=${QZ_ZLIB_PREFIX} has no ${_qz_file}")
    endif()
endforeach()
unset(_qz_file)

# Our FindCURL.cmake and FindLibArchive.cmake take the place of CMake's,
# which know nothing of the libraries that a static libcurl or libarchive
# needs.
list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/portable")

# A smaller shipped file: each function and object in a section of its own,
# and the link keeps only the sections reachable from main(). The build ID
# ties the stripped file to its separate debug information.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--build-id=sha1)
