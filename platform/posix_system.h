// SPDX-License-Identifier: MIT
// The few calls in which the POSIX systems that the programs are built for
// differ, each under one name: posix_system.cpp has them for Linux and the
// BSDs, darwin_system.cpp for macOS. Everything else of the POSIX layer is
// the same on all of them.
#pragma once

#include <cstdint>

// Puts what was written to Fd on the disc itself, not only in the drive's
// cache, so that it survives a power cut. False with errno set on failure.
bool SyncToDisc(int Fd);

// Tells the system that Fd will be read once from start to end.
void AdviseSequential(int Fd);

// The length of the block device open as Fd (a disc or a partition); -1
// on failure.
std::int64_t DeviceLength(int Fd);
