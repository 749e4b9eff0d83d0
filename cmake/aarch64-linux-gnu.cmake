# SPDX-License-Identifier: MIT
# Cross-compiling for Linux on aarch64:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# with Debian's clang, libstdc++-12-dev-arm64-cross and binutils-aarch64-linux-gnu;
# the programs run here under qemu-aarch64.
set(CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
