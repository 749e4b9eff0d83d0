// SPDX-License-Identifier: MIT
// Forgepatch: compares an original file with a modified copy of the same
// length (or, with -g, a longer one) and writes the differences as a patch
// (see zrk.h for its bytes).
//
//   Forgepatch <options> <Original File> <Modified File> <Output ZRK File>
//
// Status Success after a complete run, Failure after every fault, which
// ends through EndFailedRun (maker.h, state.cpp). A failed run never leaves
// a patch behind: the format has no end marker, so a cut patch would look
// complete.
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

// Inputs are files or discs: a pipe or a character device has no length
// to compare and cannot be read twice. The kind is told before the open,
// which would wait on a pipe, and again after it.
static std::FILE* OpenInput(const char* Name) {
  if (KindOfName(Name) == FileKind::Other) EndFailedRun({Why::NotAFile, nullptr, Name});
  std::FILE* File = OpenFile(Name, "rb");
  if (File == nullptr) Fail("open", Name, errno);
  switch (KindOfFile(File)) {
    case FileKind::Regular:
    case FileKind::BlockDevice:
      return File;
    case FileKind::Directory:
      Fail("read", Name, EISDIR);
    default:
      EndFailedRun({Why::NotAFile, nullptr, Name});
  }
}

static std::int64_t MeasureInput(const char* Name) {
  std::FILE* File = OpenInput(Name);
  std::int64_t Size = FileLength(File);
  if (Size < 0) Fail("read", Name, errno);
  fclose(File);
  if (Size > MaxFileLength) EndFailedRun({Why::TooLarge, nullptr, Name});
  return Size;
}

// 1 if both inputs have the same length, or with Grow if the modified
// file is longer; the lengths are kept in ImgSize and NEWSize. Sizes are
// measured with 64-bit positions, so that an input too long for the format
// is refused rather than misread. A patch only writes bytes, so with Grow a
// shorter modified file is refused with a reason of its own.
static int GetImgSize(const char* Filename1, const char* Filename2) {
  std::int64_t ORGSize = MeasureInput(Filename1);
  std::int64_t ModifiedSize = MeasureInput(Filename2);
  if (Grow && ModifiedSize < ORGSize) EndFailedRun({Why::Shorter, nullptr, Filename2, 0, Filename1});
  if (ORGSize != ModifiedSize && !Grow) return 0;
  ImgSize = ORGSize;
  NEWSize = ModifiedSize;
  return 1;
}

// Takes the options and the three names, or ends the run with the usage
// text; the output's name goes to the output (output.h).
static const char* ReadCommandLine(int argc, char** argv) {
  if (argc < 4) EndFailedRun({Why::Usage});
  const char* Description = "";
  int mode = 0;
  for (int i = 1; i < argc; i++) {
    const char* Word = argv[i];
    if (Word[0] == '-') {
      switch (Word[1]) {
        case 'd':
          if (i + 1 >= argc) EndFailedRun({Why::Usage});  // no word left to be the description
          Description = argv[++i];
          break;
        case 'q':
          Quiet = 1;
          break;
        case 'g':
          Grow = 1;
          break;
        default:
          EndFailedRun({.Reason = Why::UnknownOption, .Option = Word[1]});
      }
    } else if (mode == 0) {
      File1 = Word, mode++;
    } else if (mode == 1) {
      File2 = Word, mode++;
    } else if (mode == 2) {
      NameOutput(Word), mode++;
    } else {
      EndFailedRun({Why::TooManyNames});
    }
  }
  if (mode < 3) EndFailedRun({Why::Usage});  // options took words that names were needed for
  return Description;
}

// The output must not be one of the inputs under any name (a hard link or
// a symbolic link included): writing it through would destroy the input.
static void RefuseOverwritingInput() {
  const char* Input = NameIsFile(OutputName(), ORGFile) ? File1 : NameIsFile(OutputName(), NEWFile) ? File2 : nullptr;
  if (Input != nullptr) EndFailedRun({Why::SameAsInput, nullptr, OutputName(), 0, Input});
}

static void CreatePatchFile() {
  DiscardOutputOnInterruption();
  if (!CreateOutput()) Fail("create", OutputName(), errno);
  // A patch that goes to standard output must be all that goes there.
  if (OutputIsStandardOutput()) {
    Quiet = 1;
    SilenceStandardOutput();
  }
}

static void WriteStdHeader(const char* Desc) {
  unsigned char Header[HeaderLength];
  BuildHeader(Header, Desc);
  if (!WriteOutput(Header, sizeof Header)) Fail("write", OutputName(), errno);
}

// Messages that cannot be printed are a failure like any other; the
// output is discarded, since nobody can have seen that the run went wrong.
static bool MessagesFailed() { return fflush(Messages) != 0 || ferror(Messages); }

// Writes the header and the records, with the progress texts around them.
static void MakePatch(const char* Description) {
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
  if (MessagesFailed()) EndFailedRun({Why::Silent});
}

int main(int argc, char** argv) {
  PrepareProcess();
  ShowUsage = syntax;
  ChangeFound = 0;
  const char* Description = ReadCommandLine(argc, argv);
  // From the first message to the last they go to standard error when the
  // patch goes to standard output.
  if (OutputIsStandardOutput()) Messages = stderr;

  if (!GetImgSize(File1, File2)) EndFailedRun({Why::LengthsDiffer});
  // The inputs are opened before the output is created, so that an input
  // that has gone since the size test leaves an existing output untouched.
  ORGFile = OpenInput(File1);
  NEWFile = OpenInput(File2);
  RefuseOverwritingInput();
  CreatePatchFile();
  MakePatch(Description);

  fclose(NEWFile);
  fclose(ORGFile);
  if (Quiet || ChangeFound) {
    if (!FinishOutput()) Fail("write", OutputName(), errno);
  } else {
    // Outside quiet mode a run that finds no change ends with no file of
    // the output's name.
    fprintf(Messages, "No Changes Found\n");
    fflush(Messages);
    RemoveOutput();
    if (MessagesFailed()) EndFailedRun({Why::Silent});
  }
  HoldConsoleWindow(Success);
  return Success;
}
