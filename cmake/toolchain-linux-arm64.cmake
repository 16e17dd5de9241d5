# Cross build for linux_arm64 (aarch64) on an amd64 Debian machine: Debian's
# aarch64-linux-gnu gcc, and every header and library from a sysroot of arm64
# Debian packages (scripts/build-sysroot linux_arm64). The release build is
# the same tree with this file added:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-arm64.cmake \
#         -DZELK_SYSROOT="$(scripts/build-sysroot linux_arm64)" ...
#
# protoc and grpc_cpp_plugin are the host's: they generate the same code for
# either architecture, as long as their versions equal the sysroot's
# libprotobuf and gRPC (the generated headers check the protobuf one).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ZELK_SYSROOT_PLATFORM linux_arm64)
set(_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-sysroot.cmake)

# try_run and anything else that runs a target program.
find_program(_zelk_qemu NAMES qemu-aarch64-static qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(_zelk_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_zelk_qemu};-L;${ZELK_SYSROOT}")
endif()
