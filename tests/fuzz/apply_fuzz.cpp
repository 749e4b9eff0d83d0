// Fuzz target: arbitrary bytes as a patch, through Fitpatch's own header
// check and record application, onto a target held in memory. Checked
// after every run:
//  - the status is 0 or 1;
//  - when the patch is refused (status 1), the target is exactly as it was;
//  - when it is accepted (status 0), the target is what applying the
//    records in order gives, by the small model below, which shares no code
//    with the applier.
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "apply.h"

static jmp_buf Ended;
static int EndedWith;

void EndProcess(int Status) {
  EndedWith = Status;
  longjmp(Ended, 1);
}

namespace {

const std::string Original = [] {
  std::string Bytes(1000, '\0');
  for (std::size_t i = 0; i < Bytes.size(); i++) Bytes[i] = static_cast<char>(i * 7 + 3);
  return Bytes;
}();

// Records are only followed this far into the target; beyond it the input
// is not run, so that a stray offset cannot make a file of 2 GiB.
constexpr std::int64_t Reach = 1 << 20;

struct Expected {
  int Status;
  std::map<std::int64_t, unsigned char> Writes;  // position -> final byte
  std::int64_t Length;
  bool TooFar;
};

Expected Model(const std::uint8_t* Data, std::size_t Size) {
  Expected Out{1, {}, static_cast<std::int64_t>(Original.size()), false};
  if (Size < 5 || std::memcmp(Data, "ZRK10", 5) != 0) return Out;
  if (Size >= 6 && Data[5] != 0) return Out;
  std::size_t Pos = 56;
  while (Size >= Pos + 4) {
    std::int32_t Offset = static_cast<std::int32_t>(
        std::uint32_t{Data[Pos]} | std::uint32_t{Data[Pos + 1]} << 8 |
        std::uint32_t{Data[Pos + 2]} << 16 | std::uint32_t{Data[Pos + 3]} << 24);
    if (Size < Pos + 5) return Out;  // cut after the offset
    unsigned Count = Data[Pos + 4];
    std::size_t Length = Count != 0 ? 5 + Count : 7;
    if (Size < Pos + Length) return Out;
    if (Offset < 0) return Out;
    unsigned Written = Count != 0 ? Count : Data[Pos + 6];
    if (Offset + std::int64_t{Written} > Reach) Out.TooFar = true;
    for (unsigned i = 0; i < Written && !Out.TooFar; i++) {
      Out.Writes[Offset + i] = Count != 0 ? Data[Pos + 5 + i] : Data[Pos + 5];
      if (Offset + i + 1 > Out.Length) Out.Length = Offset + i + 1;
    }
    Pos += Length;
  }
  Out.Status = 0;
  return Out;
}

int Target = -1;
int Patch = -1;

std::string Contents(int Fd) {
  off_t Length = lseek(Fd, 0, SEEK_END);
  std::string Bytes(static_cast<std::size_t>(Length), '\0');
  if (pread(Fd, Bytes.data(), Bytes.size(), 0) != Length) abort();
  return Bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The messages are part of the runs, not of the fuzzer's report.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  Target = memfd_create("target", 0);
  Patch = memfd_create("patch", 0);
  if (Target < 0 || Patch < 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  Expected Want = Model(Data, Size);
  if (Want.TooFar) return -1;  // not run; not worth keeping in the corpus

  if (ftruncate(Target, 0) != 0 || pwrite(Target, Original.data(), Original.size(), 0) != static_cast<ssize_t>(Original.size()))
    abort();
  if (ftruncate(Patch, 0) != 0 || (Size > 0 && pwrite(Patch, Data, Size, 0) != static_cast<ssize_t>(Size))) abort();
  // The streams share their position with our descriptors: start at 0.
  lseek(Target, 0, SEEK_SET);
  lseek(Patch, 0, SEEK_SET);
  ORGFile = fdopen(dup(Target), "rb+");
  PatchFile = fdopen(dup(Patch), "rb");
  if (ORGFile == nullptr || PatchFile == nullptr) abort();
  Quiet = 1;
  EncodingMethod = 0;

  int Status;
  if (setjmp(Ended) == 0) {
    ReadStdHeader();
    fseek(ORGFile, 0, SEEK_SET);
    fseek(PatchFile, 56, SEEK_SET);
    ReadPatch();
    Status = CloseFiles() == 0 ? 0 : 1;
  } else {
    Status = EndedWith;
  }
  CloseFiles();

  if (Status != Want.Status) {
    fprintf(stderr, "status %d, the model says %d\n", Status, Want.Status);
    abort();
  }
  std::string Now = Contents(Target);
  std::string Then = Original;
  if (Status == 0) {
    Then.resize(static_cast<std::size_t>(Want.Length), '\0');
    for (auto [Position, Byte] : Want.Writes) Then[static_cast<std::size_t>(Position)] = static_cast<char>(Byte);
  }
  if (Now != Then) {
    fprintf(stderr, "the target is not what the model says (status %d)\n", Status);
    abort();
  }
  return 0;
}
