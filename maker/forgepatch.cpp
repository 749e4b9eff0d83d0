// SPDX-License-Identifier: MIT
// Forgepatch: compares an original file with a modified copy of the same
// length and writes the differences as a patch (see zrk.h for its bytes).
//
//   Forgepatch <options> <Original File> <Modified File> <Output ZRK File>
//
// Status Success after a complete run, Failure after every fault. A failed
// run never leaves a patch behind: the format has no end marker, so a cut
// patch would look complete. Its state and the way a failed run ends are
// the work's (maker.h, writepatch.cpp).
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "files.h"
#include "maker.h"
#include "output.h"
#include "zrk.h"

// The version line, then the credits: two lines and an empty line. The
// address is the build's setting (FORGEPATCH_HOMEPAGE in CMakeLists.txt).
static const char Banner[] =
    "\nForgepatch Version 1.0 / Build 990704\n"
    "Written by the Forgepatch and Fitpatch developers\n"
    FORGEPATCH_HOMEPAGE "\n"
    "\n";

static void syntax() {
  printf("%s", Banner);
  printf("Forgepatch <options> <Original File> <Modified File> <Output ZRK File>\n");
  printf(" -d %c<Image Title>%c : Description\n", '"', '"');
  printf(" -q                 : Quiet Mode\n");
  fflush(stdout);
}

[[noreturn]] static void FailTooLarge(const char* Name) {
  FailSaying("Cannot take %s: it is longer than 2147483648 bytes, the most a patch can describe\n", Name);
}

[[noreturn]] static void FailNotAFile(const char* Name) {
  FailSaying("Cannot read %s: it is neither a regular file nor a block device\n", Name);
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
    fprintf(Messages, "Images doesnt match (length)!!\n");
    fflush(Messages);
  }
  return 0;
}

// The output must not be one of the inputs under any name (a hard link or
// a symbolic link included): writing it through would destroy the input.
static void RefuseOverwritingInput() {
  const char* Input = NameIsFile(OutFile, ORGFile) ? File1 : NameIsFile(OutFile, NEWFile) ? File2 : nullptr;
  if (Input == nullptr) return;
  FailSaying("Cannot write %s: it is the same file as %s\n", OutFile, Input);
}

static void CreatePatchFile() {
  DiscardOutputOnInterruption();
  if (!CreateOutput(OutFile)) Fail("create", OutFile, errno);
  // A patch that goes to standard output must be all that goes there. The
  // name told so before (see main) unless another file has taken its place
  // since.
  if (OutputIsStandardOutput()) {
    Messages = stderr;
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
static bool MessagesFailed() { return fflush(Messages) != 0 || ferror(Messages); }

// Outside quiet mode a run that finds no change ends with no file of the
// output's name: the new patch is dropped, and so is a file it would have
// replaced (a device stays).
static void RemovePatchFile() {
  DiscardOutput();
  RemoveFile(OutFile);
}

int main(int argc, char** argv) {
  PrepareProcess();
  ChangeFound = 0;
  int mode = 0;
  const char* Description = "";

  if (argc < 4) {
    syntax();
    return Failure;
  }
  for (int i = 1; i < argc; i++) {
    const char* Word = argv[i];
    if (Word[0] == '-') {
      switch (Word[1]) {
        case 'd':
          if (i + 1 >= argc) {  // no word left to be the description
            syntax();
            return Failure;
          }
          Description = argv[++i];
          break;
        case 'q':
          Quiet = 1;
          break;
        default:
          printf("Unknown Option: %c\n", Word[1]);
          syntax();
          return Failure;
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
      return Failure;
    }
  }
  if (mode < 3) {  // options took words that names were needed for
    syntax();
    return Failure;
  }
  // A patch that goes to standard output is told by its name, before any
  // message: from the first to the last they go to standard error then.
  if (NameIsStandardOutput(OutFile)) Messages = stderr;

  if (!GetImgSize(File1, File2)) return Failure;
  // The inputs are opened before the output is created, so that an input
  // that has gone since the size test leaves an existing output untouched.
  ORGFile = OpenInput(File1);
  NEWFile = OpenInput(File2);
  RefuseOverwritingInput();
  CreatePatchFile();

  if (!Quiet) {
    fprintf(Messages, "%s", Banner);
    fprintf(Messages, "Writing ZRK Header...");
    fflush(Messages);
  }
  WriteStdHeader(Description);
  if (!Quiet) {
    fprintf(Messages, "Done\nComparing files: Finding Changes...");
    fflush(Messages);
  }
  WritePatch();
  if (!Quiet) {
    fprintf(Messages, "Done\n");
    fflush(Messages);
  }
  if (MessagesFailed()) EndFailedRun();

  fclose(NEWFile);
  fclose(ORGFile);
  if (Quiet || ChangeFound) {
    if (!FinishOutput()) Fail("write", OutFile, errno);
    return Success;
  }
  fprintf(Messages, "No Changes Found\n");
  fflush(Messages);
  RemovePatchFile();
  return MessagesFailed() ? Failure : Success;
}
