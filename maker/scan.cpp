// SPDX-License-Identifier: MIT
// The scan, which reads both inputs side by side and writes a change record
// for every run of differing bytes: in one thread here, or in several
// (parallel.cpp) where the machine has the cores.
#include "scan.h"

#include <cerrno>

#include "files.h"
#include "output.h"
#include "parallel.h"
#include "patchbuffer.h"
#include "zrk.h"

// An input that has bytes past the length measured at the start has grown.
static void CheckEnd(std::FILE* File, const char* Name) {
  unsigned char Byte;
  std::int64_t Got = ReadAt(File, &Byte, 1, ImgSize);
  if (Got < 0) Fail("read", Name, errno);
  if (Got != 0) EndFailedRun({Why::LengthChanged, nullptr, Name});
}

static void ScanInOneThread(std::size_t Read) {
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
  if (Threads <= 1 || !ScanInThreads(Threads, Chunk, Read)) ScanInOneThread(Read);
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
