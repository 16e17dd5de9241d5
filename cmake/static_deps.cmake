# ZELK_STATIC: the provider becomes one static executable (-static -no-pie).
# libcurl and nghttp2 come from the prefixes scripts/build-static-deps prints
# (cut down to HTTP(S), HTTP/2, gzip, proxies, c-ares); OpenSSL, zlib,
# c-ares, protobuf, libstdc++ and glibc (and, for the tests' gRPC clients,
# gRPC and abseil) from the .a files of
# the platform's sysroot (scripts/build-sysroot: the archive's newest Debian
# packages, never the machine's installed ones). Everything else built here
# (the tests) stays a dynamic executable linking the same static archives.
# Each link of the provider writes its link map and, from it, the SBOM
# beside the binary (terraform-provider-zelk.cdx.json).
if(NOT ZELK_SYSROOT)
  message(FATAL_ERROR
    "ZELK_STATIC=ON links the libraries of a sysroot fetched from the archive, not the machine's: pass "
    "-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-amd64.cmake -DZELK_SYSROOT=\"$(scripts/build-sysroot linux_amd64)\" "
    "(or the linux_arm64 ones)")
endif()
if(NOT ZELK_STATIC_DEPS)
  message(FATAL_ERROR
    "ZELK_STATIC=ON needs ZELK_STATIC_DEPS: pass -DZELK_STATIC_DEPS=\"$(scripts/build-static-deps PLATFORM | paste -sd';')\"")
endif()

# New prefixes (a version or recipe change): look everything up again.
if(NOT "${ZELK_STATIC_DEPS}" STREQUAL "${_ZELK_STATIC_DEPS_SEEN}")
  unset(ZELK_STATIC_CURL_INCLUDE_DIR CACHE)
  unset(ZELK_STATIC_CURL_LIBRARY CACHE)
  unset(ZELK_STATIC_NGHTTP2_LIBRARY CACHE)
  set(_ZELK_STATIC_DEPS_SEEN "${ZELK_STATIC_DEPS}" CACHE INTERNAL "")
endif()

# The prefixes are host paths even in a cross build, not paths in its sysroot.
find_path(ZELK_STATIC_CURL_INCLUDE_DIR curl/curl.h PATHS ${ZELK_STATIC_DEPS}
          PATH_SUFFIXES include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_library(ZELK_STATIC_CURL_LIBRARY NAMES libcurl.a PATHS ${ZELK_STATIC_DEPS}
             PATH_SUFFIXES lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_library(ZELK_STATIC_NGHTTP2_LIBRARY NAMES libnghttp2.a PATHS ${ZELK_STATIC_DEPS}
             PATH_SUFFIXES lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_library(ZELK_STATIC_CARES_LIBRARY NAMES libcares.a REQUIRED)

# A build directory configured dynamically before keeps shared libraries in
# its cache; look those up again as archives.
foreach(var OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE
            ZLIB_LIBRARY_DEBUG)
  if(DEFINED CACHE{${var}} AND NOT "$CACHE{${var}}" MATCHES "[.]a$")
    unset(${var} CACHE)
  endif()
endforeach()
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# FindCURL in the layers then finds these and keeps the target made here.
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR ${ZELK_STATIC_CURL_INCLUDE_DIR} CACHE PATH "" FORCE)
set(CURL_LIBRARY ${ZELK_STATIC_CURL_LIBRARY} CACHE FILEPATH "" FORCE)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${ZELK_STATIC_CURL_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ZELK_STATIC_CURL_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "${ZELK_STATIC_NGHTTP2_LIBRARY};${ZELK_STATIC_CARES_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

# Applied to the provider executable only. Dropping unreferenced sections
# takes 0.5 MiB off the binary, and so off the pages the kernel maps in.
#
# The functions that return the libraries' own version texts ("OpenSSL 3.0.x
# <date>", "libcurl/7.x.y") are kept as roots although nothing calls them, so
# the binary states which OpenSSL and libcurl it carries, as `strings` and
# binary scanners read it (a few hundred bytes); the SBOM is checked against
# these texts.
set(ZELK_STATIC_LINK_OPTIONS -static -no-pie -Wl,--gc-sections
    -Wl,--undefined=OpenSSL_version -Wl,--undefined=curl_version
    -Wl,-Map=${CMAKE_BINARY_DIR}/terraform-provider-zelk.map)

# The SBOM of a static link: every package an archive or object of the link
# map came from, looked up in the inventories of the sysroot and of the
# prefixes; an input none of them holds fails the build.
find_package(Python3 3.9 COMPONENTS Interpreter REQUIRED)
function(zelk_static_sbom target)
  set(inventories ${ZELK_SYSROOT}/.inventory.json)
  foreach(prefix IN LISTS ZELK_STATIC_DEPS)
    list(APPEND inventories ${prefix}/.inventory.json)
  endforeach()
  set(sbom ${CMAKE_BINARY_DIR}/${target}.cdx.json)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/lib/sbom.py generate
            --map ${CMAKE_BINARY_DIR}/${target}.map --platform ${ZELK_SYSROOT_PLATFORM}
            --version ${ZELK_VERSION} --build-dir ${CMAKE_BINARY_DIR} --source-dir ${PROJECT_SOURCE_DIR}
            --output ${sbom} ${inventories}
    COMMENT "SBOM of ${target} (${target}.cdx.json)"
    VERBATIM)
endfunction()
