// SPDX-License-Identifier: MIT
// Fitpatch: checks a patch (see zrk.h for its bytes) and writes its records
// into a copy of the original file, in place.
//
//   Fitpatch <options> <Original File> <ZRK File>
//
// Status Success after a complete run, Failure after every fault, which
// ends through EndFailedRun (apply.h, state.cpp).
#include <cerrno>
#include <cstdio>

#include "apply.h"
#include "files.h"
#include "zrk.h"

// The version line, then the credits: two lines and an empty line. The
// address is the build's setting (FORGEPATCH_HOMEPAGE in CMakeLists.txt).
static const char Banner[] =
    "\nFitpatch Version 1.0 / Build 990704\n"
    "Written by the Forgepatch and Fitpatch developers\n"
    FORGEPATCH_HOMEPAGE "\n"
    "\n";

static void syntax() {
  printf("%s", Banner);
  printf("Fitpatch <options> <Original File> <ZRK File>\n");
  printf(" -q                 : Quiet Mode\n");
  fflush(stdout);
}

// 1 if Filename can be opened with mode; the file is left as it was.
static int CheckFile(const char* Filename, const char* mode) {
  FILE* fp = OpenFile(Filename, mode);
  if (fp == nullptr) return 0;
  fclose(fp);
  return 1;
}

// The patch is read twice, a check before the first write and the
// application: a pipe or a device cannot give the same bytes again, and
// opening a pipe could wait for good.
static void RefuseAPatchReadOnce(const char* Filename) {
  FileKind Kind = KindOfName(Filename);
  if (Kind == FileKind::Other || Kind == FileKind::BlockDevice) EndFailedRun({Why::NotReadTwice, nullptr, Filename});
}

// Messages that cannot be printed are a failure: the run stops before it
// writes anything.
static bool StandardOutputFailed() { return fflush(stdout) != 0 || ferror(stdout); }

// Takes the options and the two names, or ends the run with the usage text.
static void ReadCommandLine(int argc, char** argv) {
  if (argc < 3) EndFailedRun({Why::Usage});
  int mode = 0;
  for (int i = 1; i < argc; i++) {
    const char* Word = argv[i];
    if (Word[0] == '-') {
      if (Word[1] != 'q') EndFailedRun({.Reason = Why::UnknownOption, .Option = Word[1]});
      Quiet = 1;
    } else if (mode == 0) {
      File1 = Word, mode++;
    } else if (mode == 1) {
      File2 = Word, mode++;
    } else {
      EndFailedRun({Why::TooManyNames});
    }
  }
  if (mode < 2) EndFailedRun({Why::Usage});  // options took words that names were needed for
}

// Opens the file to patch for writing, and locks it, and the patch for
// reading, once both tests pass; a file that fails its test ends the run
// without a word.
static void OpenFiles() {
  if (!CheckFile(File1, "rb+")) EndFailedRun({Why::Silent});
  RefuseAPatchReadOnce(File2);
  if (!CheckFile(File2, "rb")) EndFailedRun({Why::Silent});
  ORGFile = OpenFile(File1, "rb+");
  PatchFile = OpenFile(File2, "rb");
  // Gone since the test: as silent as a test that fails.
  if (ORGFile == nullptr || PatchFile == nullptr) EndFailedRun({Why::Silent});
  if (SameFile(ORGFile, PatchFile)) EndFailedRun({Why::SameFile, nullptr, File1, 0, File2});
  // From the check to the last write no other Fitpatch writes the file:
  // joined writes put back the bytes between records as they were read,
  // which would undo what another run wrote there in between. Where only a
  // lock of the byte range can be had and another process holds it, the run
  // stops before it reads the patch.
  if (!LockForWriting(ORGFile)) EndFailedRun({Why::Locked, nullptr, File1});
}

int main(int argc, char** argv) {
  PrepareProcess();
  ShowUsage = syntax;
  ReadCommandLine(argc, argv);
  OpenFiles();

  if (!Quiet) {
    printf("%s", Banner);
    fflush(stdout);
  }
  ReadStdHeader();
  if (!Quiet) {
    printf("Done\nPatching file...");
    fflush(stdout);
  }
  if (StandardOutputFailed()) EndFailedRun({Why::Silent});
  // The target is written at absolute positions; only the patch is read
  // from where its stream stands.
  if (!SeekTo(PatchFile, HeaderLength)) Fail("read", File2, errno);
  ReadPatch();
  if (int Error = CloseFiles()) Fail("write", File1, Error);
  HoldConsoleWindow(Success);
  return Success;
}
