// SPDX-License-Identifier: MIT
#include "reading.h"

#include <cerrno>

#include "files.h"

// Separate rows let the threads read without a lock. A row keeps its bytes only until its thread's
// next ReadBoth.
alignas(4096) unsigned char ORGBuffer[MaxScanThreads][ReadLength];
alignas(4096) unsigned char NEWBuffer[MaxScanThreads][ReadLength];

// Returns a failure instead of ending the run, because scanning threads come through here and only
// the main thread may call EndFailedRun.
static FailedRun ReadPiece(std::FILE* File, const char* Name, unsigned char* Buffer, std::size_t Count,
                           std::int64_t FilePos) {
  std::int64_t Got = ReadAt(File, Buffer, Count, FilePos);
  if (Got < 0) return {Why::SystemError, "read", Name, errno};
  if (Got != static_cast<std::int64_t>(Count)) return {Why::LengthChanged, nullptr, Name};
  return {};
}

FailedRun ReadBoth(unsigned Thread, std::size_t Count, std::int64_t FilePos) {
  FailedRun F = ReadPiece(ORGFile, File1, ORGBuffer[Thread], Count, FilePos);
  // Skipped once the original has failed, so that its failure is the one reported.
  if (F.Reason == Why::None) F = ReadPiece(NEWFile, File2, NEWBuffer[Thread], Count, FilePos);
  return F;
}

FailedRun ReadModified(unsigned Thread, std::size_t Count, std::int64_t FilePos) {
  return ReadPiece(NEWFile, File2, NEWBuffer[Thread], Count, FilePos);
}
