// SPDX-License-Identifier: MIT
// Forgepatch's state, and the one way a failed run ends: every text that a
// failed run prints is made here.
#include <cstdlib>

#include "files.h"
#include "maker.h"
#include "output.h"

std::int16_t Quiet = 0;
std::int16_t Grow = 0;
std::int16_t ChangeFound = 0;

std::FILE* ORGFile = nullptr;
std::FILE* NEWFile = nullptr;

// The names point into argv, so that names of any length work.
const char* File1 = nullptr;
const char* File2 = nullptr;

std::int64_t ImgSize = 0;
std::int64_t NEWSize = 0;

std::FILE* Messages = stdout;

void (*ShowUsage)() = [] {};
void (*EndProcess)(const FailedRun& Run) = [](const FailedRun&) { std::exit(Failure); };

static void Say(const FailedRun& Run) {
  switch (Run.Reason) {
    case Why::SystemError:
      std::fprintf(Messages, "Cannot %s %s: %s\n", Run.Action, Run.Name, ErrorText(Run.Error));
      break;
    case Why::LengthChanged:
      std::fprintf(Messages, "Cannot read %s: its length changed while it was read\n", Run.Name);
      break;
    case Why::TooLarge:
      std::fprintf(Messages, "Cannot take %s: it is longer than 2147483648 bytes, the most a patch can describe\n",
                   Run.Name);
      break;
    case Why::NotAFile:
      std::fprintf(Messages, "Cannot read %s: it is neither a regular file nor a block device\n", Run.Name);
      break;
    case Why::SameAsInput:
      std::fprintf(Messages, "Cannot write %s: it is the same file as %s\n", Run.Name, Run.Other);
      break;
    case Why::Shorter:
      std::fprintf(Messages, "Cannot make a patch of %s: it is shorter than %s, and a patch cannot shorten a file\n",
                   Run.Name, Run.Other);
      break;
    case Why::LengthsDiffer:
      if (!Quiet) std::fprintf(Messages, "Images doesnt match (length)!!\n");
      break;
    case Why::None:
    case Why::Silent:
      break;
    // The command line is read before any message could go elsewhere.
    case Why::UnknownOption:
      std::printf("Unknown Option: %c\n", Run.Option);
      ShowUsage();
      break;
    case Why::TooManyNames:
      std::printf("Too much Options!\n");
      ShowUsage();
      break;
    case Why::Usage:
      ShowUsage();
      break;
  }
  std::fflush(Messages);
}

void EndFailedRun(const FailedRun& Run) {
  Say(Run);
  DiscardOutput();
  HoldConsoleWindow(Failure);
  EndProcess(Run);
  std::exit(Failure);  // not reached: EndProcess does not return
}
