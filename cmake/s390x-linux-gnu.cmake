# SPDX-License-Identifier: MIT
# Cross-compiling for Linux on s390x:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
# with Debian's clang, libstdc++-12-dev-s390x-cross and binutils-s390x-linux-gnu;
# the programs run here under qemu-s390x.
set(CROSS_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
