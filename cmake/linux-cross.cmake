# SPDX-License-Identifier: MIT
# What the toolchain files for Linux on other processors share; each sets
# CROSS_PROCESSOR (aarch64, s390x) and includes this file.
# The compiler is Debian's clang, with Debian's C and C++ libraries and
# binutils for that processor (libstdc++-12-dev-ARCH-cross,
# binutils-PROCESSOR-linux-gnu). Debian's GCC cross compilers would do as
# well, but cannot be installed beside g++-multilib, which the 32-bit x86
# build needs. Programs built this way run here under qemu (Debian's
# qemu-user), which CMake uses to run the tests, at build time (GoogleTest's
# test discovery) as at test time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_PROCESSOR})

set(CROSS_TRIPLE ${CROSS_PROCESSOR}-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${CROSS_TRIPLE})
# The binutils of that processor (clang finds its linker by the same name).
find_program(CMAKE_AR ${CROSS_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB ${CROSS_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_STRIP ${CROSS_TRIPLE}-strip REQUIRED)
find_program(CMAKE_OBJCOPY ${CROSS_TRIPLE}-objcopy REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where a program that is not static finds its loader and libraries.
find_program(QEMU_PROGRAM qemu-${CROSS_PROCESSOR})
if(QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM} -L /usr/${CROSS_TRIPLE})
endif()
