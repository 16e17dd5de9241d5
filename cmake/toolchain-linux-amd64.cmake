# Native build for linux_amd64 against a sysroot of amd64 Debian packages
# (scripts/build-sysroot linux_amd64) instead of what the machine has
# installed, so that the static provider carries the archive's newest
# libraries, the same versions as the linux_arm64 build:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-amd64.cmake \
#         -DZELK_SYSROOT="$(scripts/build-sysroot linux_amd64)" ...
#
# No CMAKE_SYSTEM_NAME: the build is not a cross build, so test programs and
# configure checks run here as they are.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
set(ZELK_SYSROOT_PLATFORM linux_amd64)
set(_triplet x86_64-linux-gnu)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-sysroot.cmake)
