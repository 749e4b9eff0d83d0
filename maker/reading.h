// SPDX-License-Identifier: MIT
// The reading of both inputs, shared by the scan in one thread (scan.cpp)
// and the scan in several (parallel.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "maker.h"
#include "scanner.h"

// The most threads that read and scan at once. More gain little: eight
// threads already copy out of the page cache about as fast as it goes.
inline constexpr unsigned MaxScanThreads = 8;

// Thread i reads into the buffers [i].
extern unsigned char ORGBuffer[MaxScanThreads][ReadLength];
extern unsigned char NEWBuffer[MaxScanThreads][ReadLength];

// Reads Count bytes of both inputs at FilePos, the original first, into
// Thread's buffers. An input that ends before, having been cut since it was
// measured, is a failure.
FailedRun ReadBoth(unsigned Thread, std::size_t Count, std::int64_t FilePos);

// Reads Count bytes of the modified file alone at FilePos into Thread's
// buffer, as ReadBoth reads them: for its bytes past the original's end.
FailedRun ReadModified(unsigned Thread, std::size_t Count, std::int64_t FilePos);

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
