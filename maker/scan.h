// SPDX-License-Identifier: MIT
// How WritePatch reads the inputs and divides its work, shared by the scan
// in one thread (scan.cpp) and the scan in several (parallel.cpp).
// WritePatch picks the number of threads from the machine and uses the
// lengths of scanner.h; the tests call ScanInputs with small lengths, so
// that small inputs cross many chunk borders, and with one thread and with
// several, to see that both write the same patch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "maker.h"
#include "scanner.h"

// The most threads that read and scan at once. More gain little: eight
// threads already copy out of the page cache about as fast as it goes.
inline constexpr unsigned MaxScanThreads = 8;

// Does what WritePatch promises (maker.h). Threads is 1 to MaxScanThreads:
// with 1 everything happens in the calling thread; with more, Threads other
// threads read and scan chunks side by side while the calling thread writes
// their records in file order, and all of them have ended when ScanInputs
// returns or fails. Chunk and Read are at most ChunkLength and ReadLength,
// and multiples of BlockLength.
void ScanInputs(unsigned Threads, std::size_t Chunk, std::size_t Read);

// The scan of the whole inputs in the calling thread, Read bytes at a time.
void ScanInOneThread(std::size_t Read);

// Thread i reads into the buffers [i].
extern unsigned char ORGBuffer[MaxScanThreads][ReadLength];
extern unsigned char NEWBuffer[MaxScanThreads][ReadLength];

// Reads Count bytes of both inputs at FilePos, the original first, into
// Thread's buffers. An input that ends before, having been cut since it was
// measured, is a failure.
FailedRun ReadBoth(unsigned Thread, std::size_t Count, std::int64_t FilePos);

// Reads Length bytes of both inputs from FilePos on, Read bytes at a time,
// and scans them; EmitRecord gets every record, in file order.
template <class Emit>
FailedRun ScanRange(unsigned Thread, std::int64_t FilePos, std::int64_t Length, std::size_t Read,
                    Emit&& EmitRecord) {
  for (std::int64_t End = FilePos + Length; FilePos < End;) {
    auto Count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(Read), End - FilePos));
    FailedRun F = ReadBoth(Thread, Count, FilePos);
    if (F.Reason != Why::None) return F;
    ScanChunk(ORGBuffer[Thread], NEWBuffer[Thread], Count, FilePos, EmitRecord);
    FilePos += static_cast<std::int64_t>(Count);
  }
  return {};
}
