# The part of cmake/toolchain-linux-amd64.cmake and
# cmake/toolchain-linux-arm64.cmake they share: every header and library from
# a sysroot of Debian packages (scripts/build-sysroot PLATFORM), none from
# the build machine; the compiler and the tools (protoc, grpc_cpp_plugin,
# pkg-config) from the build machine. The including file sets _triplet and
# ZELK_SYSROOT_PLATFORM.

set(ZELK_SYSROOT "" CACHE PATH "${ZELK_SYSROOT_PLATFORM} sysroot (scripts/build-sysroot ${ZELK_SYSROOT_PLATFORM})")
if(NOT ZELK_SYSROOT AND DEFINED ENV{ZELK_SYSROOT})
  set(ZELK_SYSROOT "$ENV{ZELK_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${ZELK_SYSROOT}/usr/include/${_triplet}")
  message(FATAL_ERROR "ZELK_SYSROOT='${ZELK_SYSROOT}' is not a ${ZELK_SYSROOT_PLATFORM} sysroot: "
                      "pass -DZELK_SYSROOT=\"$(scripts/build-sysroot ${ZELK_SYSROOT_PLATFORM})\"")
endif()
# The flags below and every library found are cached with the sysroot's
# path in them: another sysroot needs a fresh cache, not a patched one.
if(DEFINED CACHE{_ZELK_CONFIGURED_SYSROOT} AND
   NOT "$CACHE{_ZELK_CONFIGURED_SYSROOT}" STREQUAL "${ZELK_SYSROOT}")
  message(FATAL_ERROR "this build directory was configured with the sysroot "
                      "$CACHE{_ZELK_CONFIGURED_SYSROOT}: configure it with cmake --fresh")
endif()
set(_ZELK_CONFIGURED_SYSROOT "${ZELK_SYSROOT}" CACHE INTERNAL "")
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELK_SYSROOT)
set(CMAKE_SYSROOT "${ZELK_SYSROOT}")
set(_s "${ZELK_SYSROOT}")

# A compiler searches the glibc and libstdc++ it came with (the build
# machine's, or a cross compiler's *-cross packages, older than the
# sysroot's) before the sysroot, silently. Headers: gcc's own (stddef.h,
# arm_neon.h) and then the sysroot's, in the order a native gcc 12 searches
# them.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE _gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(_c_include "-isystem ${_gcc_include} -isystem ${_s}/usr/include/${_triplet} -isystem ${_s}/usr/include")
set(_cxx_include "-isystem ${_s}/usr/include/c++/12 -isystem ${_s}/usr/include/${_triplet}/c++/12")
string(APPEND _cxx_include " -isystem ${_s}/usr/include/c++/12/backward ${_c_include}")
set(CMAKE_C_FLAGS_INIT "-nostdinc ${_c_include}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc ${_cxx_include}")

# Start files, libgcc, libstdc++ and libc: the sysroot's first. gcc looks
# -fuse-ld=lld up as ld.lld in its -B directories, so one of them holds a link
# to the host's lld (it links any architecture).
find_program(_zelk_host_lld NAMES ld.lld REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(_linker_dir "${CMAKE_BINARY_DIR}/zelk-cross-linker")
file(MAKE_DIRECTORY "${_linker_dir}")
file(CREATE_LINK "${_zelk_host_lld}" "${_linker_dir}/ld.lld" SYMBOLIC)
set(_gcc_lib "${_s}/usr/lib/gcc/${_triplet}/12")
set(_link "-B${_linker_dir}/ -B${_s}/usr/lib/${_triplet}/ -B${_gcc_lib}/")
string(APPEND _link " -L${_gcc_lib} -L${_s}/usr/lib/${_triplet}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link}")

# Libraries and headers from the sysroot only; programs (protoc,
# grpc_cpp_plugin, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH "${_s}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config reads the sysroot's .pc files (configure-time calls
# only: FindPkgConfig, and the gRPC link line in proto/).
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_s}")
set(ENV{PKG_CONFIG_LIBDIR} "${_s}/usr/lib/${_triplet}/pkgconfig:${_s}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
