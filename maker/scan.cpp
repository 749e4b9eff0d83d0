// SPDX-License-Identifier: MIT
// The scan, which reads both inputs side by side and writes a change record
// for every run of differing bytes: in one thread here, or in several
// (parallel.cpp) where the machine has the cores.
#include "scan.h"

#include <algorithm>
#include <cerrno>

#include "files.h"
#include "output.h"
#include "parallel.h"
#include "patchbuffer.h"
#include "zrk.h"

// An input that has bytes past the length measured at the start has grown.
static void CheckEnd(std::FILE* File, const char* Name, std::int64_t Length) {
  unsigned char Byte;
  std::int64_t Got = ReadAt(File, &Byte, 1, Length);
  if (Got < 0) Fail("read", Name, errno);
  if (Got != 0) EndFailedRun({Why::LengthChanged, nullptr, Name});
}

static void PutRecord(std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
  unsigned char Record[MaxRecordLength];
  if (!PutPatchBytes(Record, BuildRecord(Record, static_cast<std::int32_t>(Offset), Data, Count)))
    Fail("write", OutputName(), errno);
  ChangeFound = 1;
}

static void ScanInOneThread(std::size_t Read) {
  FailedRun F = ScanRange(0, 0, ImgSize, Read, PutRecord);
  if (F.Reason != Why::None) EndFailedRun(F);
}

// The modified file's bytes past the original's end, every one of them
// (zeros too: the patched file must reach the modified file's length), as
// change records cut at every multiple of BlockLength. Read into the first
// thread's buffer in pieces that end on block borders, so that no record
// spans two pieces; none is joined with a run of the scan that ends at
// ImgSize. Offsets fit: every position is below NEWSize <= MaxFileLength.
static void WriteTail(std::size_t Read) {
  for (std::int64_t FilePos = ImgSize; FilePos < NEWSize;) {
    std::int64_t End = std::min(NEWSize, FilePos - FilePos % BlockLength + static_cast<std::int64_t>(Read));
    auto Count = static_cast<std::size_t>(End - FilePos);
    FailedRun F = ReadModified(0, Count, FilePos);
    if (F.Reason != Why::None) EndFailedRun(F);
    for (std::size_t i = 0; i < Count;) {
      std::size_t Length = std::min<std::size_t>(
          Count - i, BlockLength - static_cast<std::size_t>((FilePos + static_cast<std::int64_t>(i)) % BlockLength));
      PutRecord(FilePos + static_cast<std::int64_t>(i), NEWBuffer[0] + i, Length);
      i += Length;
    }
    FilePos = End;
  }
}

void ScanInputs(unsigned Threads, std::size_t Chunk, std::size_t Read) {
  StartPatch();
  if (Threads <= 1 || !ScanInThreads(Threads, Chunk, Read)) ScanInOneThread(Read);
  // The modified file's tail, and growth, are looked for only now, once
  // nothing else reads: the bytes past the measured lengths are read in
  // file order, as one thread reads them.
  WriteTail(Read);
  CheckEnd(ORGFile, File1, ImgSize);
  CheckEnd(NEWFile, File2, NEWSize);
  if (!FlushPatch()) Fail("write", OutputName(), errno);
}

void WritePatch() {
  HintSequential(ORGFile);
  HintSequential(NEWFile);
  ScanInputs(std::min(ProcessorsAvailable(), MaxScanThreads), ChunkLength, ReadLength);
}
