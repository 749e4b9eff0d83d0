// SPDX-License-Identifier: MIT
// The scan, which reads both inputs side by side and writes a change record
// for every run of differing bytes: the reading that both ways share, the
// way of one thread, and the choice between it and several (parallel.cpp).
#include "scan.h"

#include <cerrno>

#include "files.h"
#include "output.h"
#include "parallel.h"
#include "patchbuffer.h"
#include "zrk.h"

alignas(4096) unsigned char ORGBuffer[MaxScanThreads][ReadLength];
alignas(4096) unsigned char NEWBuffer[MaxScanThreads][ReadLength];

static FailedRun ReadPiece(std::FILE* File, const char* Name, unsigned char* Buffer, std::size_t Count,
                           std::int64_t FilePos) {
  std::int64_t Got = ReadAt(File, Buffer, Count, FilePos);
  if (Got < 0) return {Why::SystemError, "read", Name, errno};
  if (Got != static_cast<std::int64_t>(Count)) return {Why::LengthChanged, nullptr, Name};
  return {};
}

FailedRun ReadBoth(unsigned Thread, std::size_t Count, std::int64_t FilePos) {
  FailedRun F = ReadPiece(ORGFile, File1, ORGBuffer[Thread], Count, FilePos);
  if (F.Reason == Why::None) F = ReadPiece(NEWFile, File2, NEWBuffer[Thread], Count, FilePos);
  return F;
}

// An input that has bytes past the length measured at the start has grown.
static void CheckEnd(std::FILE* File, const char* Name) {
  unsigned char Byte;
  std::int64_t Got = ReadAt(File, &Byte, 1, ImgSize);
  if (Got < 0) Fail("read", Name, errno);
  if (Got != 0) EndFailedRun({Why::LengthChanged, nullptr, Name});
}

void ScanInOneThread(std::size_t Read) {
  FailedRun F = ScanRange(0, 0, ImgSize, Read, [](std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
    unsigned char Record[MaxRecordLength];
    if (!PutPatchBytes(Record, BuildRecord(Record, static_cast<std::int32_t>(Offset), Data, Count)))
      Fail("write", OutputName(), errno);
    ChangeFound = 1;
  });
  if (F.Reason != Why::None) EndFailedRun(F);
}

void ScanInputs(unsigned Threads, std::size_t Chunk, std::size_t Read) {
  StartPatch();
  if (Threads <= 1)
    ScanInOneThread(Read);
  else
    ScanInThreads(Threads, Chunk, Read);
  // Growth is looked for only now, once nothing else reads: the bytes past
  // the measured length are read in file order, as one thread reads them.
  CheckEnd(ORGFile, File1);
  CheckEnd(NEWFile, File2);
  if (!FlushPatch()) Fail("write", OutputName(), errno);
}

void WritePatch() {
  HintSequential(ORGFile);
  HintSequential(NEWFile);
  ScanInputs(std::min(ProcessorsAvailable(), MaxScanThreads), ChunkLength, ReadLength);
}
