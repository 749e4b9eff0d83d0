// Forgepatch: compares an original file with a modified copy of the same
// length and writes the differences as a patch (see zrk.h for its bytes).
//
//   Forgepatch <options> <Original File> <Modified File> <Output ZRK File>
//
// Status 0 after a complete run, 1 after every fault. A failed run never
// leaves a patch behind: the format has no end marker, so a cut patch would
// look complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scanner.h"
#include "zrk.h"

static const char VersionLine[] = "\nForgepatch Version 1.0 / Build 990704\n";

static std::int16_t Quiet = 0;
static std::int16_t ChangeFound = 0;

static FILE* ORGFile = nullptr;
static FILE* NEWFile = nullptr;
static FILE* PatchFile = nullptr;

// The names point into argv, so that names of any length work and the
// signal handler can still use OutFile.
static const char* File1 = nullptr;
static const char* File2 = nullptr;
static const char* OutFile = nullptr;

// Set once the output exists as a regular file that this run created or
// emptied; from then on every way out of a failed run removes it, a signal
// included. Any other output (a device such as /dev/null) is never removed.
static volatile std::sig_atomic_t OutputCreated = 0;

alignas(4096) static unsigned char ORGBuffer[ChunkLength];
alignas(4096) static unsigned char NEWBuffer[ChunkLength];

// Records collect here and reach the patch a large write at a time.
static unsigned char PATCHBuffer[1 << 20];
static std::size_t PATCHUsed = 0;

static void syntax() {
  printf("%s", VersionLine);
  printf("%s", Credits);
  printf("Forgepatch <options> <Original File> <Modified File> <Output ZRK File>\n");
  printf(" -d %c<Image Title>%c : Description\n", '"', '"');
  printf(" -q                 : Quiet Mode\n");
  fflush(stdout);
}

// The ways a failed run ends: say why (whatever Quiet says), remove the
// output if it was created, status 1.
[[noreturn]] static void EndFailedRun() {
  if (PatchFile != nullptr) fclose(PatchFile);
  if (OutputCreated) remove(OutFile);
  exit(1);
}

// "Cannot <Action> <Name>: <reason>", Action being open, create, read or write.
[[noreturn]] static void Fail(const char* Action, const char* Name, int Error) {
  printf("Cannot %s %s: %s\n", Action, Name, strerror(Error));
  EndFailedRun();
}

[[noreturn]] static void FailTooLarge(const char* Name) {
  printf("Cannot take %s: it is longer than 2147483648 bytes, the most a patch can describe\n",
         Name);
  EndFailedRun();
}

static void OnSignal(int) {
  if (OutputCreated) unlink(OutFile);
  _exit(1);
}

static FILE* OpenInput(const char* Name) {
  FILE* File = fopen(Name, "rb");
  if (File == nullptr) Fail("open", Name, errno);
  struct stat Info;
  if (fstat(fileno(File), &Info) != 0) Fail("read", Name, errno);
  if (S_ISDIR(Info.st_mode)) Fail("read", Name, EISDIR);
  return File;
}

static std::int64_t MeasureInput(const char* Name) {
  FILE* File = OpenInput(Name);
  if (fseeko(File, 0, SEEK_END) != 0) Fail("read", Name, errno);
  off_t Size = ftello(File);
  if (Size < 0) Fail("read", Name, errno);
  fclose(File);
  if (Size > MaxFileLength) FailTooLarge(Name);
  return Size;
}

// 1 if both inputs have the same length. Sizes are measured with 64-bit
// positions, so that an input too long for the format is refused rather
// than misread.
static int GetImgSize(const char* Filename1, const char* Filename2) {
  std::int64_t ORGSize = MeasureInput(Filename1);
  std::int64_t NEWSize = MeasureInput(Filename2);
  if (ORGSize == NEWSize) return 1;
  if (!Quiet) {
    printf("Images doesnt match (length)!!\n");
    fflush(stdout);
  }
  return 0;
}

static bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// Opening the output cuts it to nothing, so it must not be one of the
// inputs under any name (a hard link or a symbolic link included).
static void RefuseOverwritingInput() {
  struct stat Out, Org, New;
  if (stat(OutFile, &Out) != 0) return;  // does not exist yet
  fstat(fileno(ORGFile), &Org);
  fstat(fileno(NEWFile), &New);
  const char* Input = SameFile(Out, Org) ? File1 : SameFile(Out, New) ? File2 : nullptr;
  if (Input == nullptr) return;
  printf("Cannot write %s: it is the same file as %s\n", OutFile, Input);
  EndFailedRun();
}

static void CreateOutput() {
  struct sigaction Action {};
  Action.sa_handler = OnSignal;
  sigemptyset(&Action.sa_mask);
  const int Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  sigset_t Blocked, Previous;
  sigemptyset(&Blocked);
  for (int Signal : Signals) {
    sigaction(Signal, &Action, nullptr);
    sigaddset(&Blocked, Signal);
  }
  // No signal may fall between creating the file and knowing it exists.
  sigprocmask(SIG_BLOCK, &Blocked, &Previous);
  PatchFile = fopen(OutFile, "wb");
  int Error = errno;
  struct stat Info;
  if (PatchFile != nullptr && fstat(fileno(PatchFile), &Info) == 0 && S_ISREG(Info.st_mode))
    OutputCreated = 1;
  sigprocmask(SIG_SETMASK, &Previous, nullptr);
  if (PatchFile == nullptr) Fail("create", OutFile, Error);
  // PATCHBuffer is the only buffer: a write that fails shows at once.
  setvbuf(PatchFile, nullptr, _IONBF, 0);
}

static void FlushPatch() {
  if (fwrite(PATCHBuffer, 1, PATCHUsed, PatchFile) != PATCHUsed)
    Fail("write", OutFile, errno);
  PATCHUsed = 0;
}

static void PutPatchBytes(const void* Bytes, std::size_t Count) {
  if (PATCHUsed + Count > sizeof PATCHBuffer) FlushPatch();
  std::memcpy(PATCHBuffer + PATCHUsed, Bytes, Count);
  PATCHUsed += Count;
}

static void WriteStdHeader(const char* Desc) {
  unsigned char Header[HeaderLength];
  BuildHeader(Header, Desc);
  PutPatchBytes(Header, sizeof Header);
}

static void PutRecord(std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
  unsigned char Head[RecordHeadLength];
  PutOffset(Head, static_cast<std::int32_t>(Offset));
  Head[OffsetLength] = static_cast<unsigned char>(Count);
  PutPatchBytes(Head, sizeof Head);
  PutPatchBytes(Data, Count);
  ChangeFound = 1;
}

// Reads both inputs side by side, a chunk at a time, and appends a change
// record for every run of differing bytes. Where the original delivers fewer
// bytes than the modified file, its missing bytes count as zeros.
static void WritePatch() {
  fseeko(ORGFile, 0, SEEK_SET);
  fseeko(NEWFile, 0, SEEK_SET);
  posix_fadvise(fileno(ORGFile), 0, 0, POSIX_FADV_SEQUENTIAL);
  posix_fadvise(fileno(NEWFile), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::int64_t FilePos = 0;
  for (;;) {
    std::size_t ORGReadLen = fread(ORGBuffer, 1, ChunkLength, ORGFile);
    if (ferror(ORGFile)) Fail("read", File1, errno);
    std::size_t NEWReadLen = fread(NEWBuffer, 1, ChunkLength, NEWFile);
    if (ferror(NEWFile)) Fail("read", File2, errno);
    if (NEWReadLen == 0) break;
    // The modified file may have grown since its size was measured.
    if (FilePos + static_cast<std::int64_t>(NEWReadLen) > MaxFileLength) FailTooLarge(File2);
    if (ORGReadLen < NEWReadLen) std::memset(ORGBuffer + ORGReadLen, 0, NEWReadLen - ORGReadLen);
    ScanChunk(ORGBuffer, NEWBuffer, NEWReadLen, FilePos, PutRecord);
    FilePos += static_cast<std::int64_t>(NEWReadLen);
  }
  FlushPatch();
}

int main(int argc, char** argv) {
  ChangeFound = 0;
  int mode = 0;
  const char* Description = "";

  if (argc < 4) {
    syntax();
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    const char* Word = argv[i];
    if (Word[0] == '-') {
      switch (Word[1]) {
        case 'd':
          if (i + 1 >= argc) {  // no word left to be the description
            syntax();
            return 1;
          }
          Description = argv[++i];
          break;
        case 'q':
          Quiet = 1;
          break;
        default:
          printf("Unknown Option: %c\n", Word[1]);
          syntax();
          return 1;
      }
    } else if (mode == 0) {
      File1 = Word, mode++;
    } else if (mode == 1) {
      File2 = Word, mode++;
    } else if (mode == 2) {
      OutFile = Word, mode++;
    } else {
      printf("Too much Options!\n");
      syntax();
      return 1;
    }
  }
  if (mode < 3) {  // options took words that names were needed for
    syntax();
    return 1;
  }

  if (!GetImgSize(File1, File2)) return 1;
  // The inputs are opened before the output is created, so that an input
  // that has gone since the size test leaves an existing output untouched.
  ORGFile = OpenInput(File1);
  NEWFile = OpenInput(File2);
  RefuseOverwritingInput();
  CreateOutput();

  if (!Quiet) {
    printf("%s", VersionLine);
    printf("%s", Credits);
    printf("Writing ZRK Header...");
    fflush(stdout);
  }
  WriteStdHeader(Description);
  if (!Quiet) {
    printf("Done\nComparing files: Finding Changes...");
    fflush(stdout);
  }
  WritePatch();
  if (!Quiet) {
    printf("Done\n");
    fflush(stdout);
  }

  fclose(NEWFile);
  fclose(ORGFile);
  int Closed = fclose(PatchFile);
  PatchFile = nullptr;
  if (Closed != 0) Fail("write", OutFile, errno);

  if (!Quiet && !ChangeFound) {
    printf("No Changes Found\n");
    fflush(stdout);
    if (OutputCreated) remove(OutFile);
  }
  return 0;
}
