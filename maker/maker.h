// SPDX-License-Identifier: MIT
// Forgepatch's state and the steps of a run, shared by its entry
// (forgepatch.cpp: the command line, the checks of the files, the order of
// the steps) and its work (writepatch.cpp: the scan, and the one way a
// failed run ends).
#pragma once

#include <cstdint>
#include <cstdio>

enum ExitStatus : int { Success = 0, Failure = 1 };

extern std::int16_t Quiet;
extern std::int16_t ChangeFound;  // raised by WritePatch at the first difference

extern std::FILE* ORGFile;  // the original, open for reading
extern std::FILE* NEWFile;  // the modified file, open for reading
extern const char* File1;   // their names, for messages
extern const char* File2;
extern const char* OutFile;

// The length both inputs had when the run started; the scan checks that
// they still have it.
extern std::int64_t ImgSize;

// Where every message of the run goes: standard output, or standard error
// when the patch itself goes to standard output, which must then hold
// nothing else.
extern std::FILE* Messages;

// How a failed run ends the process: with exit, unless a test that drives
// the steps in its own process takes control back. It does not return.
extern void (*EndProcess)(int Status);

// The one way a failed run ends, from the main thread only: discard the
// output, and end the process with status Failure. Those below say why
// first, on Messages, whatever Quiet says.
[[noreturn]] void EndFailedRun();
//   Format and what follows it as for printf.
[[noreturn]] [[gnu::format(printf, 1, 2)]] void FailSaying(const char* Format, ...);
//   "Cannot <Action> <Name>: <reason>", Action being open, create, read or write.
[[noreturn]] void Fail(const char* Action, const char* Name, int Error);
//   The input's length is not the one measured at the start.
[[noreturn]] void FailChanged(const char* Name);

// Appends the change records of every run of differing bytes in the two
// inputs to the output, which stands right behind the header, and raises
// ChangeFound at the first one. Reads exactly ImgSize bytes of each input
// and fails when either ends earlier or goes on.
void WritePatch();
