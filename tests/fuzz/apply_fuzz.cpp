// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as a patch, through Fitpatch's own header
// check and record application, onto a target held in memory. Checked
// after every run:
//  - the status is 0 or 1;
//  - when the patch is refused (status 1), the target is exactly as it was;
//  - when it is accepted (status 0), the target is what applying the
//    records in order gives, by the small model below, which shares no code
//    with the applier.
#include <setjmp.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "apply.h"

// A failed run ends here instead of ending the process: back to the
// setjmp below.
static jmp_buf Ended;

[[noreturn]] static void TakeControlBack(const FailedRun&) { longjmp(Ended, 1); }

namespace {

const std::string Original = [] {
  std::string Bytes(1000, '\0');
  for (std::size_t i = 0; i < Bytes.size(); i++) Bytes[i] = static_cast<char>(i * 7 + 3);
  return Bytes;
}();

// Records are only followed this far into the target; beyond it the input
// is not run, so that a stray offset cannot make a file of 2 GiB. It is
// well beyond the applier's 1 MiB write buffer, so that a long run of
// joined records can cross it, and small enough to keep a run fast.
constexpr std::int64_t Reach = 4 << 20;

struct Expected {
  int Status;
  std::string Image;  // the target afterwards, when Status is 0
  bool TooFar;
};

Expected Model(const std::uint8_t* Data, std::size_t Size) {
  Expected Out{1, Original, false};
  if (Size < 5 || std::memcmp(Data, "ZRK10", 5) != 0) return Out;
  if (Size >= 6 && Data[5] != 0) return Out;
  std::string Image = Original;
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
    if (!Out.TooFar && Written > 0) {
      auto At = static_cast<std::size_t>(Offset);
      if (At + Written > Image.size()) Image.resize(At + Written, '\0');
      for (unsigned i = 0; i < Written; i++) Image[At + i] = static_cast<char>(Count != 0 ? Data[Pos + 5 + i] : Data[Pos + 5]);
    }
    Pos += Length;
  }
  Out.Status = 0;
  Out.Image = std::move(Image);
  return Out;
}

int Target = -1;
int Patch = -1;

// A file that lives in memory where the system has them, else a temporary
// file that is gone from its folder at once.
int ScratchFile(const char* Name) {
#ifdef __linux__
  return memfd_create(Name, 0);
#else
  std::string Template = (std::filesystem::temp_directory_path() / "apply-fuzz-XXXXXX").string();
  (void)Name;
  int Fd = mkstemp(Template.data());
  if (Fd >= 0) unlink(Template.c_str());
  return Fd;
#endif
}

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
  Target = ScratchFile("target");
  Patch = ScratchFile("patch");
  if (Target < 0 || Patch < 0) abort();
  EndProcess = TakeControlBack;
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
    Status = Failure;
  }
  CloseFiles();

  if (Status != Want.Status) {
    fprintf(stderr, "status %d, the model says %d\n", Status, Want.Status);
    abort();
  }
  std::string Now = Contents(Target);
  const std::string& Then = Status == 0 ? Want.Image : Original;
  if (Now != Then) {
    fprintf(stderr, "the target is not what the model says (status %d)\n", Status);
    abort();
  }
  return 0;
}
