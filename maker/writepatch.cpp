// Forgepatch's scan: reads both inputs side by side, a chunk at a time, and
// writes a change record for every run of differing bytes.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "maker.h"
#include "platform.h"
#include "scanner.h"
#include "zrk.h"

alignas(4096) static unsigned char ORGBuffer[ChunkLength];
alignas(4096) static unsigned char NEWBuffer[ChunkLength];

// Records collect here and reach the patch a large write at a time.
static unsigned char PATCHBuffer[1 << 20];
static std::size_t PATCHUsed = 0;

static void FlushPatch() {
  if (!WriteOutput(PATCHBuffer, PATCHUsed)) Fail("write", OutFile, errno);
  PATCHUsed = 0;
}

static void PutPatchBytes(const void* Bytes, std::size_t Count) {
  if (PATCHUsed + Count > sizeof PATCHBuffer) FlushPatch();
  std::memcpy(PATCHBuffer + PATCHUsed, Bytes, Count);
  PATCHUsed += Count;
}

static void PutRecord(std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
  unsigned char Head[RecordHeadLength];
  PutOffset(Head, static_cast<std::int32_t>(Offset));
  Head[OffsetLength] = static_cast<unsigned char>(Count);
  PutPatchBytes(Head, sizeof Head);
  PutPatchBytes(Data, Count);
  ChangeFound = 1;
}

// Reads Count bytes of File at FilePos; an input that ends before, having
// been cut since it was measured, fails the run.
static void ReadChunk(std::FILE* File, const char* Name, unsigned char* Buffer, std::size_t Count,
                      std::int64_t FilePos) {
  std::int64_t Got = ReadAt(File, Buffer, Count, FilePos);
  if (Got < 0) Fail("read", Name, errno);
  if (Got != static_cast<std::int64_t>(Count)) FailChanged(Name);
}

// An input that has bytes past the length measured at the start has grown.
static void CheckEnd(std::FILE* File, const char* Name) {
  unsigned char Byte;
  std::int64_t Got = ReadAt(File, &Byte, 1, ImgSize);
  if (Got < 0) Fail("read", Name, errno);
  if (Got != 0) FailChanged(Name);
}

void WritePatch() {
  HintSequential(ORGFile);
  HintSequential(NEWFile);
  for (std::int64_t FilePos = 0; FilePos < ImgSize;) {
    std::size_t Length = static_cast<std::size_t>(std::min<std::int64_t>(ChunkLength, ImgSize - FilePos));
    ReadChunk(ORGFile, File1, ORGBuffer, Length, FilePos);
    ReadChunk(NEWFile, File2, NEWBuffer, Length, FilePos);
    ScanChunk(ORGBuffer, NEWBuffer, Length, FilePos, PutRecord);
    FilePos += static_cast<std::int64_t>(Length);
  }
  CheckEnd(ORGFile, File1);
  CheckEnd(NEWFile, File2);
  FlushPatch();
}
