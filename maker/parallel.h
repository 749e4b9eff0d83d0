// SPDX-License-Identifier: MIT
// The scan in several threads (parallel.cpp).
#pragma once

#include <cstddef>

// Threads threads (2 to MaxScanThreads) read and scan chunks of Chunk bytes
// while the calling thread writes their records in file order; all of them
// have ended before a failure ends the run. False, having done nothing,
// when the system gives no thread at all.
bool ScanInThreads(unsigned Threads, std::size_t Chunk, std::size_t Read);
