// SPDX-License-Identifier: MIT
// Fitpatch's work: the header check and the record application.
#include "apply.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "digest.h"
#include "files.h"
#include "zrk.h"

// The patch is read through this buffer; records are parsed in place.
// Unread bytes are PATCHBuffer[PATCHStart, PATCHEnd).
static unsigned char PATCHBuffer[1 << 16];
static std::size_t PATCHStart = 0;
static std::size_t PATCHEnd = 0;
static bool PATCHAtEnd = false;

// Writes to the target collect here while each record starts where the one
// before it ended, or a little after it: then the bytes in between are the
// file's own, read from it, and one write puts them back together with the
// records around them. Many small writes cost far more than a few larger
// ones and the reads. ORGBuffer[0] belongs at file position ORGBufferPos;
// the first ORGBufferUsed bytes are the pending write, and up to
// ORGBufferKnown the buffer holds what the file has there.
static unsigned char ORGBuffer[1 << 20];
static std::int64_t ORGBufferPos = 0;
static std::size_t ORGBufferUsed = 0;
static std::size_t ORGBufferKnown = 0;

// ---- the header -------------------------------------------------------------------

void ReadStdHeader() {
  unsigned char Bytes[HeaderLength];
  std::size_t Got = fread(Bytes, 1, sizeof Bytes, PatchFile);
  PatchHeader Header;
  HeaderResult Result = ParseHeader(Bytes, Got, &Header);
  if (Result == HeaderResult::NotAPatch) EndFailedRun({Why::NotAPatch});
  EncodingMethod = Header.Method;
  if (Result == HeaderResult::UnknownMethod) EndFailedRun({Why::UnknownMethod});
  if (!Quiet) {
    printf("Patch Description : %s\n", Header.Description);
    fflush(stdout);
  }
}

// ---- the records ------------------------------------------------------------------

// What the check pass read of the patch, a digest of each read into the
// buffer, so that the application stops at the first read that differs,
// before it writes a record of it. The first 65536 reads are kept one by
// one (4 GiB of patch); the digests of those past them are mixed into one,
// which tells only at the end, after their records were written. Every
// byte of every record passes through these reads, so they guard the
// records too.
static std::uint64_t PATCHReadsSeen[1 << 16];
struct PatchReads {
  std::size_t Count = 0;
  Digest Beyond;  // of the reads past those kept one by one
  bool operator==(const PatchReads&) const = default;
};
static PatchReads PATCHReadsChecked;  // of the check pass
static PatchReads PATCHReads;         // of this pass
static bool Checking = false;

[[noreturn]] static void FailChanged();

static void CompareRead(const unsigned char* Bytes, std::size_t Count) {
  std::uint64_t Seen = DigestOf(Bytes, Count);
  std::size_t Read = PATCHReads.Count++;
  if (Read >= sizeof PATCHReadsSeen / sizeof PATCHReadsSeen[0])
    PATCHReads.Beyond.Mix(Seen);
  else if (Checking)
    PATCHReadsSeen[Read] = Seen;
  else if (Read >= PATCHReadsChecked.Count || PATCHReadsSeen[Read] != Seen)
    FailChanged();
}

static void StartReading() {
  clearerr(PatchFile);
  PATCHStart = PATCHEnd = 0;
  PATCHAtEnd = false;
  PATCHReads = {};
}

// Parses the next record; its Data stays valid until the next call.
static ParseResult NextRecord(Record* Out) {
  if (PATCHEnd - PATCHStart < MaxRecordLength && !PATCHAtEnd) {
    std::memmove(PATCHBuffer, PATCHBuffer + PATCHStart, PATCHEnd - PATCHStart);
    PATCHEnd -= PATCHStart;
    PATCHStart = 0;
    std::size_t Wanted = sizeof PATCHBuffer - PATCHEnd;
    std::size_t Got = fread(PATCHBuffer + PATCHEnd, 1, Wanted, PatchFile);
    if (ferror(PatchFile)) Fail("read", File2, errno);
    CompareRead(PATCHBuffer + PATCHEnd, Got);
    PATCHEnd += Got;
    PATCHAtEnd = Got < Wanted;
  }
  std::size_t Length = 0;
  ParseResult Result = ParseRecord(PATCHBuffer + PATCHStart, PATCHEnd - PATCHStart, Out, &Length);
  if (Result == ParseResult::Parsed) PATCHStart += Length;
  return Result;
}

// How many records the check approved: the application writes no more.
static std::uint64_t RecordsApproved = 0;

[[noreturn]] static void FailChanged() { EndFailedRun({Why::PatchChanged, nullptr, File2}); }

// Walks every record without writing: a patch the target cannot take
// whole is refused before it changes anything.
static void CheckRecords() {
  RecordsApproved = 0;
  Record R;
  ParseResult Result;
  while ((Result = NextRecord(&R)) == ParseResult::Parsed) RecordsApproved++;
  if (Result == ParseResult::NotAPosition) EndFailedRun({Why::NotAPosition});
  if (Result == ParseResult::Truncated) EndFailedRun({Why::Damaged, nullptr, File2});
}

// The largest gap between two records that is filled from the file, and
// how much of the file is read at a time to fill gaps: the records that
// follow a gap mostly fall into the same read. Larger gaps save writes
// (each costs a walk over a cache unit of up to 2 MiB) but copy more; gaps of
// 8 to 32 KiB cost the least, 2 KiB and 64 KiB 10% more.
constexpr std::size_t MaxJoinedGap = 16384;
constexpr std::size_t GapReadLength = 16384;

// The target's length with the writes done so far: a gap can be read only
// inside it (beyond the end it would become a hole).
static std::int64_t ORGLength = 0;

static void FlushTarget() {
  if (ORGBufferUsed == 0) return;
  if (!WriteAt(ORGFile, ORGBuffer, ORGBufferUsed, ORGBufferPos)) Fail("write", File1, errno);
  ORGLength = std::max(ORGLength, ORGBufferPos + static_cast<std::int64_t>(ORGBufferUsed));
  ORGBufferUsed = ORGBufferKnown = 0;
}

// Whether the buffer holds, or can be given, the file's bytes up to Offset.
static bool FileKnownUpTo(std::int64_t Offset) {
  std::int64_t Known = ORGBufferPos + static_cast<std::int64_t>(ORGBufferKnown);
  if (Offset <= Known) return true;
  if (Offset > ORGLength) return false;
  std::int64_t Wanted = std::min({std::max(Offset - Known, static_cast<std::int64_t>(GapReadLength)),
                                  ORGLength - Known, static_cast<std::int64_t>(sizeof ORGBuffer - ORGBufferKnown)});
  // A read that fails adds nothing: the gap stays unknown, the join is
  // refused, and the record is written on its own, as it would be without
  // joins. The read serves speed alone, so its failure fails nothing.
  std::int64_t Got = ReadAt(ORGFile, ORGBuffer + ORGBufferKnown, static_cast<std::size_t>(Wanted), Known);
  if (Got > 0) ORGBufferKnown += static_cast<std::size_t>(Got);
  return Offset <= ORGBufferPos + static_cast<std::int64_t>(ORGBufferKnown);
}

// Room for Count bytes at file position Offset, joined to the pending write
// when it follows on, exactly or after a small gap inside the file; anything
// else, an overlap above all, writes the pending bytes out first, so a later
// record still wins over an earlier one.
static unsigned char* TargetSpace(std::int64_t Offset, std::size_t Count) {
  std::int64_t End = ORGBufferPos + static_cast<std::int64_t>(ORGBufferUsed);
  bool Joins = ORGBufferUsed > 0 && Offset >= End && Offset - End <= static_cast<std::int64_t>(MaxJoinedGap) &&
               Offset - ORGBufferPos + static_cast<std::int64_t>(Count) <= static_cast<std::int64_t>(sizeof ORGBuffer) &&
               FileKnownUpTo(Offset);
  if (!Joins) {
    FlushTarget();
    ORGBufferPos = Offset;
  }
  std::size_t At = static_cast<std::size_t>(Offset - ORGBufferPos);
  ORGBufferUsed = At + Count;
  ORGBufferKnown = std::max(ORGBufferKnown, ORGBufferUsed);
  return ORGBuffer + At;
}

void ReadPatch() {
  std::int64_t RecordsStart = PositionOf(PatchFile);
  if (RecordsStart < 0) Fail("read", File2, errno);
  StartReading();
  Checking = true;
  CheckRecords();
  Checking = false;
  PATCHReadsChecked = PATCHReads;

  if (!SeekTo(PatchFile, RecordsStart)) Fail("read", File2, errno);
  StartReading();
  ORGBufferUsed = ORGBufferKnown = 0;
  // A length that cannot be told counts as 0: then no gap lies inside the
  // file, every join across one is refused, and each record is written on
  // its own. Only the speed depends on the length, never the bytes.
  ORGLength = std::max<std::int64_t>(FileLength(ORGFile), 0);
  std::uint64_t Applied = 0;
  Record R;
  ParseResult Result;
  while ((Result = NextRecord(&R)) == ParseResult::Parsed) {
    // Only records that the check approved reach the target.
    if (Applied++ == RecordsApproved) FailChanged();
    if (R.Count == 0) continue;  // a fill record that repeats nothing
    unsigned char* Space = TargetSpace(R.Offset, R.Count);
    if (R.Fill)
      std::memset(Space, R.FillByte, R.Count);
    else
      std::memcpy(Space, R.Data, R.Count);
  }
  if (Result != ParseResult::End || Applied != RecordsApproved || !(PATCHReads == PATCHReadsChecked)) FailChanged();
  FlushTarget();
}
