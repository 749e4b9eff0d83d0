// SPDX-License-Identifier: MIT
// Forgepatch's state and the steps of a run, shared by its entry
// (forgepatch.cpp: the command line, the checks of the files, the order of
// the steps), its state (state.cpp: the one way a failed run ends and the
// texts it ends with) and its work (scan.cpp, parallel.cpp: the scan).
#pragma once

#include <cstdint>
#include <cstdio>

enum ExitStatus : int { Success = 0, Failure = 1 };

extern std::int16_t Quiet;
// -g: the modified file may be longer than the original; its bytes past the
// original's end become change records that extend the file.
extern std::int16_t Grow;
extern std::int16_t ChangeFound;  // raised by WritePatch at the first difference

extern std::FILE* ORGFile;  // the original, open for reading
extern std::FILE* NEWFile;  // the modified file, open for reading
extern const char* File1;   // their names, for messages
extern const char* File2;

// The length both inputs had when the run started (the original's, with
// Grow), and the modified file's, which is ImgSize but with Grow; the scan
// checks that each input still has its length.
extern std::int64_t ImgSize;
extern std::int64_t NEWSize;

// Where every message of the run goes: standard output, or standard error
// when the patch itself goes to standard output, which must then hold
// nothing else.
extern std::FILE* Messages;

// Why a run failed; each names the text it ends with.
enum class Why {
  None,           // no failure (what a scanning thread hands over when all went well)
  SystemError,    // "Cannot <Action> <Name>: <the reason Error stands for>"
  LengthChanged,  // the input Name was cut or grew while it was read
  TooLarge,       // the input Name is longer than a patch can describe
  NotAFile,       // the input Name is neither a regular file nor a block device
  SameAsInput,    // the output Name is the input Other under another name
  LengthsDiffer,  // the inputs' lengths differ: said outside quiet mode only
  Shorter,        // with Grow, the modified file Name is shorter than the original Other
  Silent,         // nothing to say: the messages themselves could not be printed
  Usage,          // a command line without enough names: the usage text
  UnknownOption,  // an option of letter Option, then the usage text
  TooManyNames,   // a name after the last, then the usage text
};

// A failed run, as the one exit takes it; the text is made from it only there.
struct FailedRun {
  Why Reason = Why::None;
  const char* Action = nullptr;  // SystemError: open, create, read or write
  const char* Name = nullptr;
  int Error = 0;                 // SystemError: the errno value
  const char* Other = nullptr;
  char Option = 0;
};

// The usage text, which the entry gives so that command-line faults end
// with it; nothing while it is not given.
extern void (*ShowUsage)();

// How a failed run ends the process: with exit, unless a test that drives
// the steps in its own process takes control back. It does not return.
extern void (*EndProcess)(const FailedRun& Run);

// The one way a failed run ends, from the main thread only: say why (on
// Messages, whatever Quiet says, but for LengthsDiffer; the command line's
// texts on standard output), discard the output, and end the process with
// status Failure.
[[noreturn]] void EndFailedRun(const FailedRun& Run);
[[noreturn]] inline void Fail(const char* Action, const char* Name, int Error) {
  EndFailedRun({Why::SystemError, Action, Name, Error});
}

// Appends the change records of every run of differing bytes in the two
// inputs' first ImgSize bytes to the output, which stands right behind the
// header, then those of the modified file's bytes from ImgSize to NEWSize,
// and raises ChangeFound at the first one. Reads exactly ImgSize bytes of
// the original and NEWSize of the modified file and fails when either ends
// earlier or goes on.
void WritePatch();
