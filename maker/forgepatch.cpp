// Forgepatch: compares an original file with a modified copy of the same
// length and writes the differences as a patch (see zrk.h for its bytes).
//
//   Forgepatch <options> <Original File> <Modified File> <Output ZRK File>
//
// Status 0 after a complete run, 1 after every fault. A failed run never
// leaves a patch behind: the format has no end marker, so a cut patch would
// look complete.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "maker.h"
#include "platform.h"
#include "zrk.h"

static const char VersionLine[] = "\nForgepatch Version 1.0 / Build 990704\n";

std::int16_t Quiet = 0;
std::int16_t ChangeFound = 0;

std::FILE* ORGFile = nullptr;
std::FILE* NEWFile = nullptr;

// The names point into argv, so that names of any length work.
const char* File1 = nullptr;
const char* File2 = nullptr;
const char* OutFile = nullptr;

std::int64_t ImgSize = 0;

static void syntax() {
  printf("%s", VersionLine);
  printf("%s", Credits);
  printf("Forgepatch <options> <Original File> <Modified File> <Output ZRK File>\n");
  printf(" -d %c<Image Title>%c : Description\n", '"', '"');
  printf(" -q                 : Quiet Mode\n");
  fflush(stdout);
}

[[noreturn]] static void EndFailedRun() {
  DiscardOutput();
  exit(1);
}

void Fail(const char* Action, const char* Name, int Error) {
  printf("Cannot %s %s: %s\n", Action, Name, ErrorText(Error));
  EndFailedRun();
}

void FailChanged(const char* Name) {
  printf("Cannot read %s: its length changed while it was read\n", Name);
  EndFailedRun();
}

[[noreturn]] static void FailTooLarge(const char* Name) {
  printf("Cannot take %s: it is longer than 2147483648 bytes, the most a patch can describe\n",
         Name);
  EndFailedRun();
}

[[noreturn]] static void FailNotAFile(const char* Name) {
  printf("Cannot read %s: it is neither a regular file nor a block device\n", Name);
  EndFailedRun();
}

// Inputs are files or discs: a pipe or a character device has no length
// to compare and cannot be read twice. The kind is told before the open,
// which would wait on a pipe, and again after it.
static std::FILE* OpenInput(const char* Name) {
  if (KindOfName(Name) == FileKind::Other) FailNotAFile(Name);
  std::FILE* File = OpenFile(Name, "rb");
  if (File == nullptr) Fail("open", Name, errno);
  switch (KindOfFile(File)) {
    case FileKind::Regular:
    case FileKind::BlockDevice:
      return File;
    case FileKind::Directory:
      Fail("read", Name, EISDIR);
    default:
      FailNotAFile(Name);
  }
}

static std::int64_t MeasureInput(const char* Name) {
  std::FILE* File = OpenInput(Name);
  std::int64_t Size = FileLength(File);
  if (Size < 0) Fail("read", Name, errno);
  fclose(File);
  if (Size > MaxFileLength) FailTooLarge(Name);
  return Size;
}

// 1 if both inputs have the same length, which is kept in ImgSize. Sizes
// are measured with 64-bit positions, so that an input too long for the
// format is refused rather than misread.
static int GetImgSize(const char* Filename1, const char* Filename2) {
  std::int64_t ORGSize = MeasureInput(Filename1);
  std::int64_t NEWSize = MeasureInput(Filename2);
  if (ORGSize == NEWSize) {
    ImgSize = ORGSize;
    return 1;
  }
  if (!Quiet) {
    printf("Images doesnt match (length)!!\n");
    fflush(stdout);
  }
  return 0;
}

// The output must not be one of the inputs under any name (a hard link or
// a symbolic link included): writing it through would destroy the input.
static void RefuseOverwritingInput() {
  const char* Input = NameIsFile(OutFile, ORGFile) ? File1 : NameIsFile(OutFile, NEWFile) ? File2 : nullptr;
  if (Input == nullptr) return;
  printf("Cannot write %s: it is the same file as %s\n", OutFile, Input);
  EndFailedRun();
}

static void CreatePatchFile() {
  DiscardOutputOnInterruption();
  if (!CreateOutput(OutFile)) Fail("create", OutFile, errno);
  // A patch that goes to standard output must be all that goes there.
  if (OutputIsStandardOutput()) {
    Quiet = 1;
    SilenceStandardOutput();
  }
}

static void WriteStdHeader(const char* Desc) {
  unsigned char Header[HeaderLength];
  BuildHeader(Header, Desc);
  if (!WriteOutput(Header, sizeof Header)) Fail("write", OutFile, errno);
}

// Messages that cannot be printed are a failure like any other; the
// output is discarded, since nobody can have seen that the run went wrong.
static bool StandardOutputFailed() { return fflush(stdout) != 0 || ferror(stdout); }

int main(int argc, char** argv) {
  PrepareProcess();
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
  CreatePatchFile();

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
  if (StandardOutputFailed()) EndFailedRun();

  fclose(NEWFile);
  fclose(ORGFile);
  bool Keep = Quiet || ChangeFound;
  if (Keep && !FinishOutput(true)) Fail("write", OutFile, errno);

  if (!Keep) {
    printf("No Changes Found\n");
    fflush(stdout);
    FinishOutput(false);
    if (StandardOutputFailed()) return 1;
  }
  return 0;
}
