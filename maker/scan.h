// SPDX-License-Identifier: MIT
// How WritePatch divides its work (scan.cpp). WritePatch picks the number
// of threads from the machine and uses the lengths of scanner.h; the tests
// call ScanInputs with small lengths, so that small inputs cross many chunk
// borders, and with one thread and with several, to see that both write
// the same patch.
#pragma once

#include <cstddef>

#include "reading.h"

// Does what WritePatch promises (maker.h). Threads is 1 to MaxScanThreads:
// with 1 everything happens in the calling thread; with more, Threads other
// threads read and scan chunks side by side while the calling thread writes
// their records in file order, and all of them have ended when ScanInputs
// returns or fails. Chunk and Read are at most ChunkLength and ReadLength,
// and multiples of BlockLength.
void ScanInputs(unsigned Threads, std::size_t Chunk, std::size_t Read);
