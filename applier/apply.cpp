#include "apply.h"

#include <cerrno>
#include <cstring>

#include "platform.h"
#include "zrk.h"

std::int16_t Quiet = 0;
unsigned char EncodingMethod = KnownEncodingMethod;
FILE* ORGFile = nullptr;
FILE* PatchFile = nullptr;
const char* File1 = "";
const char* File2 = "";

// The patch is read through this buffer; records are parsed in place.
// Unread bytes are PATCHBuffer[PATCHStart, PATCHEnd).
static unsigned char PATCHBuffer[1 << 16];
static std::size_t PATCHStart = 0;
static std::size_t PATCHEnd = 0;
static bool PATCHAtEnd = false;

// Writes to the target collect here while each record starts where the one
// before it ended, so a long change costs one write, not one per record.
// ORGBuffer[0] belongs at file position ORGBufferPos.
static unsigned char ORGBuffer[1 << 20];
static std::int64_t ORGBufferPos = 0;
static std::size_t ORGBufferUsed = 0;

int CloseFiles() {
  int Error = 0;
  if (ORGFile != nullptr && fclose(ORGFile) != 0) Error = errno;
  if (PatchFile != nullptr) fclose(PatchFile);
  ORGFile = PatchFile = nullptr;
  return Error;
}

void ReadStdHeader() {
  char aMagic[MagicLength];
  if (fread(aMagic, 1, MagicLength, PatchFile) != MagicLength ||
      std::memcmp(aMagic, Magic, MagicLength) != 0) {
    printf("This is *NO* ZRK-Patchfile...\n");
    CloseFiles();
    EndProcess(1);
  }
  // A patch that ends here leaves EncodingMethod at 0: it has no records.
  fread(&EncodingMethod, 1, 1, PatchFile);
  if (EncodingMethod != KnownEncodingMethod) {
    printf("Unknown or New Encoding Method\nCheck out the ZRK website for updates...");
    CloseFiles();
    EndProcess(1);
  }
  // Zero-filled, so a header cut short shows only what it holds.
  char Description[DescriptionLength + 1] = {};
  fread(Description, 1, DescriptionLength, PatchFile);
  Description[DescriptionLength] = 0;
  if (!Quiet) {
    printf("Patch Description : %s\n", Description);
    fflush(stdout);
  }
}

[[noreturn]] static void Fail(const char* Action, const char* Name, int Error) {
  printf("Cannot %s %s: %s\n", Action, Name, ErrorText(Error));
  fflush(stdout);
  EndProcess(1);
}

static void StartReading() {
  clearerr(PatchFile);
  PATCHStart = PATCHEnd = 0;
  PATCHAtEnd = false;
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
    PATCHEnd += Got;
    PATCHAtEnd = Got < Wanted;
  }
  std::size_t Length = 0;
  ParseResult Result = ParseRecord(PATCHBuffer + PATCHStart, PATCHEnd - PATCHStart, Out, &Length);
  if (Result == ParseResult::Parsed) PATCHStart += Length;
  return Result;
}

// What the check pass saw of the records, so that the apply pass can tell
// whether it was given the same ones: another process may change the patch
// in between.
struct RecordsSeen {
  std::uint64_t Count = 0;
  std::uint64_t Digest = 0;

  void Add(const Record& R) {
    Count++;
    Mix(static_cast<std::uint32_t>(R.Offset));
    Mix(R.Count << 9 | unsigned{R.Fill} << 8 | R.FillByte);
    if (R.Fill) return;
    std::size_t i = 0;
    for (; R.Count - i >= 8; i += 8) {
      std::uint64_t Word;
      std::memcpy(&Word, R.Data + i, sizeof Word);
      Mix(Word);
    }
    for (; i < R.Count; i++) Mix(R.Data[i]);
  }
  void Mix(std::uint64_t Value) {
    Digest = (Digest ^ Value) * 0x9e3779b97f4a7c15u;
    Digest ^= Digest >> 29;
  }
  bool operator==(const RecordsSeen&) const = default;
};

static RecordsSeen Approved;

[[noreturn]] static void FailChanged() {
  printf("Cannot apply %s: it changed while it was applied; apply it again to a fresh copy of the original\n",
         File2);
  fflush(stdout);
  EndProcess(1);
}

// Walks every record without writing: a patch the target cannot take
// whole is refused before it changes anything.
static void CheckRecords() {
  Approved = {};
  Record R;
  ParseResult Result;
  while ((Result = NextRecord(&R)) == ParseResult::Parsed) {
    if (R.Offset < 0) {
      printf("Seek Failed\n");
      fflush(stdout);
      EndProcess(1);
    }
    Approved.Add(R);
  }
  if (Result == ParseResult::Truncated) {
    printf("Cannot apply %s: it ends inside a record, the patch is damaged\n", File2);
    fflush(stdout);
    EndProcess(1);
  }
}

static void FlushTarget() {
  if (!WriteAt(ORGFile, ORGBuffer, ORGBufferUsed, ORGBufferPos)) Fail("write", File1, errno);
  ORGBufferUsed = 0;
}

// Room for Count bytes at file position Offset, joined to the pending
// write when it follows on exactly; anything else goes out first, so a later
// record still wins over an earlier one.
static unsigned char* TargetSpace(std::int64_t Offset, std::size_t Count) {
  if (ORGBufferUsed == 0 || Offset != ORGBufferPos + static_cast<std::int64_t>(ORGBufferUsed) ||
      ORGBufferUsed + Count > sizeof ORGBuffer) {
    FlushTarget();
    ORGBufferPos = Offset;
  }
  unsigned char* Space = ORGBuffer + ORGBufferUsed;
  ORGBufferUsed += Count;
  return Space;
}

static void SeekPatch(std::int64_t Position) {
  if (fseeko(PatchFile, static_cast<off_t>(Position), SEEK_SET) != 0) Fail("read", File2, errno);
}

void ReadPatch() {
  off_t RecordsStart = ftello(PatchFile);
  if (RecordsStart < 0) Fail("read", File2, errno);
  StartReading();
  CheckRecords();

  SeekPatch(RecordsStart);
  StartReading();
  ORGBufferUsed = 0;
  RecordsSeen Applied;
  Record R;
  ParseResult Result;
  while ((Result = NextRecord(&R)) == ParseResult::Parsed) {
    // Only records that the check approved reach the target.
    if (R.Offset < 0 || Applied.Count == Approved.Count) FailChanged();
    Applied.Add(R);
    if (R.Count == 0) continue;  // a fill record that repeats nothing
    unsigned char* Space = TargetSpace(R.Offset, R.Count);
    if (R.Fill)
      std::memset(Space, R.FillByte, R.Count);
    else
      std::memcpy(Space, R.Data, R.Count);
  }
  if (Result != ParseResult::End || !(Applied == Approved)) FailChanged();
  FlushTarget();
}
