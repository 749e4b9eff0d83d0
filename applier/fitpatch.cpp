// Fitpatch: checks a patch (see zrk.h for its bytes) and writes its records
// into a copy of the original file, in place.
//
//   Fitpatch <options> <Original File> <ZRK File>
//
// Status 0 after a complete run, 1 after every fault.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apply.h"
#include "platform.h"
#include "zrk.h"

static const char VersionLine[] = "\nFitpatch Version 1.0 / Build 990704\n";

void EndProcess(int Status) { exit(Status); }

static void syntax() {
  printf("%s", VersionLine);
  printf("%s", Credits);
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
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    const char* Word = argv[i];
    if (Word[0] == '-') {
      if (Word[1] != 'q') {
        printf("Unknown Option: %c\n", Word[1]);
        syntax();
        return 1;
      }
      Quiet = 1;
    } else if (mode == 0) {
      File1 = Word, mode++;
    } else if (mode == 1) {
      File2 = Word, mode++;
    } else {
      printf("Too much Options!\n");
      syntax();
      return 1;
    }
  }
  if (mode < 2) {  // options took words that names were needed for
    syntax();
    return 1;
  }

  if (!CheckFile(File1, "rb+")) return 1;
  if (!CheckPatchKind(File2)) return 1;
  if (!CheckFile(File2, "rb")) return 1;
  ORGFile = OpenFile(File1, "rb+");
  PatchFile = OpenFile(File2, "rb");
  if (ORGFile == nullptr || PatchFile == nullptr) {  // gone since the test
    CloseFiles();
    return 1;
  }
  if (SameFile(ORGFile, PatchFile)) {
    printf("Cannot patch %s with itself: it is the same file as %s\n", File1, File2);
    CloseFiles();
    return 1;
  }

  if (!Quiet) {
    printf("%s", VersionLine);
    printf("%s", Credits);
    fflush(stdout);
  }
  ReadStdHeader();
  if (!Quiet) {
    printf("Done\nPatching file...");
    fflush(stdout);
  }
  if (StandardOutputFailed()) {
    CloseFiles();
    return 1;
  }
  // The target is written at absolute positions; only the patch is read
  // from where its stream stands.
  if (fseeko(PatchFile, HeaderLength, SEEK_SET) != 0) {
    printf("Cannot read %s: %s\n", File2, ErrorText(errno));
    CloseFiles();
    return 1;
  }
  ReadPatch();
  if (int Error = CloseFiles()) {
    printf("Cannot write %s: %s\n", File1, ErrorText(Error));
    return 1;
  }
  return 0;
}
