// SPDX-License-Identifier: MIT
// Fitpatch: checks a patch (see zrk.h for its bytes) and writes its records
// into a copy of the original file, in place.
//
//   Fitpatch <options> <Original File> <ZRK File>
//
// Status Success after a complete run, Failure after every fault. Its
// state and the way a failed run ends are the work's (apply.h, apply.cpp).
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
static int CheckPatchKind(const char* Filename) {
  FileKind Kind = KindOfName(Filename);
  if (Kind != FileKind::Other && Kind != FileKind::BlockDevice) return 1;
  printf("Cannot read %s: it is a pipe or a device, which cannot be read twice; "
         "save the patch to a file first and apply that\n", Filename);
  return 0;
}

// Messages that cannot be printed are a failure: the run stops before it
// writes anything.
static bool StandardOutputFailed() { return fflush(stdout) != 0 || ferror(stdout); }

int main(int argc, char** argv) {
  PrepareProcess();
  int mode = 0;
  if (argc < 3) {
    syntax();
    return Failure;
  }
  for (int i = 1; i < argc; i++) {
    const char* Word = argv[i];
    if (Word[0] == '-') {
      if (Word[1] != 'q') {
        printf("Unknown Option: %c\n", Word[1]);
        syntax();
        return Failure;
      }
      Quiet = 1;
    } else if (mode == 0) {
      File1 = Word, mode++;
    } else if (mode == 1) {
      File2 = Word, mode++;
    } else {
      printf("Too much Options!\n");
      syntax();
      return Failure;
    }
  }
  if (mode < 2) {  // options took words that names were needed for
    syntax();
    return Failure;
  }

  if (!CheckFile(File1, "rb+")) return Failure;
  if (!CheckPatchKind(File2)) return Failure;
  if (!CheckFile(File2, "rb")) return Failure;
  ORGFile = OpenFile(File1, "rb+");
  PatchFile = OpenFile(File2, "rb");
  // Gone since the test: as silent as a test that fails.
  if (ORGFile == nullptr || PatchFile == nullptr) EndFailedRun();
  if (SameFile(ORGFile, PatchFile))
    FailSaying("Cannot patch %s with itself: it is the same file as %s\n", File1, File2);

  if (!Quiet) {
    printf("%s", Banner);
    fflush(stdout);
  }
  ReadStdHeader();
  if (!Quiet) {
    printf("Done\nPatching file...");
    fflush(stdout);
  }
  if (StandardOutputFailed()) EndFailedRun();
  // The target is written at absolute positions; only the patch is read
  // from where its stream stands.
  if (!SeekTo(PatchFile, HeaderLength)) Fail("read", File2, errno);
  ReadPatch();
  if (int Error = CloseFiles()) Fail("write", File1, Error);
  return Success;
}
