// SPDX-License-Identifier: MIT
// Fitpatch's state, and the one way a failed run ends: every text that a
// failed run prints is made here.
#include <cerrno>
#include <cstdlib>

#include "apply.h"
#include "files.h"
#include "zrk.h"

// Holds the state that the steps of a run share and carries out its end. A failing step hands a
// FailedRun to EndFailedRun, which prints the text through Say, closes the files and passes
// control to EndProcess. A successful run calls CloseFiles directly as its last step.
std::int16_t Quiet = 0;
unsigned char EncodingMethod = KnownEncodingMethod;
FILE* ORGFile = nullptr;
FILE* PatchFile = nullptr;
const char* File1 = "";
const char* File2 = "";

void (*ShowUsage)() = [] {};
void (*EndProcess)(const FailedRun& Run) = [](const FailedRun&) { std::exit(Failure); };

// Clears both pointers, so a second call closes nothing twice: main reports a failed close through
// Fail, which comes back here.
int CloseFiles() {
  int Error = 0;
  // Buffered writes may reach the file only in fclose; errno is taken before the next fclose can
  // change it.
  if (ORGFile != nullptr && fclose(ORGFile) != 0) Error = errno;
  if (PatchFile != nullptr) fclose(PatchFile);
  ORGFile = PatchFile = nullptr;
  return Error;
}

static void Say(const FailedRun& Run) {
  switch (Run.Reason) {
    case Why::SystemError:
      printf("Cannot %s %s: %s\n", Run.Action, Run.Name, ErrorText(Run.Error));
      break;
    case Why::NotAPatch:
      printf("This is *NO* ZRK-Patchfile...\n");
      break;
    case Why::UnknownMethod:
      printf("Unknown or New Encoding Method\nCheck out the ZRK website for updates...");
      break;
    case Why::NotAPosition:
      printf("Seek Failed\n");
      break;
    case Why::Damaged:
      printf("Cannot apply %s: it ends inside a record, the patch is damaged\n", Run.Name);
      break;
    case Why::PatchChanged:
      printf("Cannot apply %s: it changed while it was applied; apply it again to a fresh copy of the original\n",
             Run.Name);
      break;
    case Why::SameFile:
      printf("Cannot patch %s with itself: it is the same file as %s\n", Run.Name, Run.Other);
      break;
    case Why::NotReadTwice:
      printf("Cannot read %s: it is a pipe or a device, which cannot be read twice; "
             "save the patch to a file first and apply that\n", Run.Name);
      break;
    case Why::Locked:
      printf("Cannot patch %s: another program holds a lock on it\n", Run.Name);
      break;
    case Why::Silent:
      break;
    case Why::UnknownOption:
      printf("Unknown Option: %c\n", Run.Option);
      ShowUsage();
      break;
    case Why::TooManyNames:
      printf("Too much Options!\n");
      ShowUsage();
      break;
    case Why::Usage:
      ShowUsage();
      break;
  }
  fflush(stdout);
}

void EndFailedRun(const FailedRun& Run) {
  Say(Run);
  CloseFiles();
  HoldConsoleWindow(Failure);
  EndProcess(Run);
  std::exit(Failure);  // not reached: EndProcess does not return
}
