# SPDX-License-Identifier: MIT
# Cross-compiling for macOS 11.0 and later, on arm64 or x86-64, with Zig's
# C++ toolchain (clang, with its own libc++ and the system's headers and
# link stubs), which scripts/zig installs:
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/macos.cmake \
#     -DMACOS_PROCESSOR=arm64 -DFORGEPATCH_ZIG="$(bash scripts/zig)"
# MACOS_PROCESSOR is arm64 or x86_64; scripts/macos builds both and joins
# them into universal programs. The programs link the system's
# libSystem.B.dylib alone (libc++ is linked in), and the arm64 ones carry
# the ad hoc signature without which Apple silicon runs no program: Zig's
# linker writes it, so nothing may change a program after the link (no
# strip: the release asks the linker to leave the symbols out instead).
# CMAKE_SYSTEM_NAME is Darwin, as on a Mac, so APPLE is true and the
# project's Linux-only flags stay out.
set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 20 is macOS 11.
set(CMAKE_SYSTEM_VERSION 20)
set(MACOS_PROCESSOR arm64 CACHE STRING "The processor of the macOS programs: arm64 or x86_64")
if(MACOS_PROCESSOR STREQUAL arm64)
  set(zig_processor aarch64)
elseif(MACOS_PROCESSOR STREQUAL x86_64)
  set(zig_processor x86_64)
else()
  message(FATAL_ERROR "MACOS_PROCESSOR must be arm64 or x86_64, not ${MACOS_PROCESSOR}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${MACOS_PROCESSOR})

find_program(FORGEPATCH_ZIG zig DOC "Zig 0.11.0 (scripts/zig installs it and prints its path)")
if(NOT FORGEPATCH_ZIG)
  message(FATAL_ERROR "Zig not found: give -DFORGEPATCH_ZIG=\"$(bash scripts/zig)\"")
endif()
# Zig keeps what it builds once (libc++, the system's link stubs) in a cache
# of its own, here in the build folder rather than in the user's home.
set(FORGEPATCH_ZIG_CACHE ${CMAKE_BINARY_DIR}/zig-cache CACHE PATH "Zig's cache of what it builds once")
# The checks of the compiler build projects of their own: they are given
# the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MACOS_PROCESSOR FORGEPATCH_ZIG FORGEPATCH_ZIG_CACHE)

# CMake runs a compiler as one program: each Zig tool gets a script that
# runs it with its cache and, for the compiler, the target. The minimum
# system version is part of the target (the programs' LC_BUILD_VERSION).
# Zig's linker refuses -v, which CMake passes (-Wl,-v) when it asks the
# compiler what it links: the compilers' scripts leave it out.
set(zig_target ${zig_processor}-macos.11.0)
set(zig_wrappers ${FORGEPATCH_ZIG_CACHE}/bin)
foreach(tool c++ cc ar ranlib)
  set(arguments ${tool})
  set(filter "")
  if(tool MATCHES "^c")
    set(arguments "${tool} -target ${zig_target}")
    set(filter "for argument do
  shift
  [ \"$argument\" = -Wl,-v ] || set -- \"$@\" \"$argument\"
done
")
  endif()
  file(CONFIGURE OUTPUT ${zig_wrappers}/zig-${tool} CONTENT "#!/bin/sh
${filter}ZIG_GLOBAL_CACHE_DIR='${FORGEPATCH_ZIG_CACHE}' ZIG_LOCAL_CACHE_DIR='${FORGEPATCH_ZIG_CACHE}' \\
  exec '${FORGEPATCH_ZIG}' ${arguments} \"$@\"
" @ONLY)
  file(CHMOD ${zig_wrappers}/zig-${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${zig_wrappers}/zig-cc)
set(CMAKE_CXX_COMPILER ${zig_wrappers}/zig-c++)
set(CMAKE_AR ${zig_wrappers}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${zig_wrappers}/zig-ranlib CACHE FILEPATH "")
# Neither binutils' objcopy nor strip knows Mach-O, and stripping a signed
# program would break its signature.
set(CMAKE_OBJCOPY "" CACHE FILEPATH "")
set(CMAKE_STRIP "" CACHE FILEPATH "")
# No sysroot of Apple's to look for: the headers and stubs are Zig's.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
