// SPDX-License-Identifier: MIT
// Fitpatch's state and the steps of a run, shared by its entry
// (fitpatch.cpp: the command line, the checks of the files, the order of
// the steps), its state (state.cpp: the one way a failed run ends and the
// texts it ends with) and its work (apply.cpp: the header check and the
// record application).
#pragma once

#include <cstdint>
#include <cstdio>

enum ExitStatus : int { Success = 0, Failure = 1 };

extern std::int16_t Quiet;
extern unsigned char EncodingMethod;
extern FILE* ORGFile;    // the file to patch, open "rb+"
extern FILE* PatchFile;  // the patch, open "rb"
extern const char* File1;  // their names, for messages
extern const char* File2;

// Why a run failed; each names the text it ends with.
enum class Why {
  SystemError,    // "Cannot <Action> <Name>: <the reason Error stands for>"
  NotAPatch,      // the signature is not the patch's
  UnknownMethod,  // the encoding method is not the one there is
  NotAPosition,   // a record's offset is negative
  Damaged,        // the patch Name ends inside a record
  PatchChanged,   // the patch Name changed between its check and its application
  SameFile,       // the target Name is the patch Other under another name
  NotReadTwice,   // the patch Name is a pipe or a device
  Locked,         // another process holds the lock of the target Name's bytes
  Silent,         // nothing to say: a file test failed, or standard output did
  Usage,          // a command line without enough names: the usage text
  UnknownOption,  // an option of letter Option, then the usage text
  TooManyNames,   // a name after the last, then the usage text
};

// A failed run, as the one exit takes it; the text is made from it only there.
struct FailedRun {
  Why Reason;
  const char* Action = nullptr;  // SystemError: open, read, write
  const char* Name = nullptr;
  int Error = 0;                 // SystemError: the errno value
  const char* Other = nullptr;
  char Option = 0;
};

// The usage text, which the entry gives so that command-line faults end
// with it; nothing while it is not given.
extern void (*ShowUsage)();

// How a failed run ends the process: with exit, unless a harness that
// drives the steps in its own process (the fuzz target) takes control
// back. It does not return.
extern void (*EndProcess)(const FailedRun& Run);

// Closes ORGFile, then PatchFile (those still open). Returns 0, or the error
// number when closing the file to patch failed, which means lost writes.
int CloseFiles();

// The one way a failed run ends: say why on standard output, whatever
// Quiet says, close the files still open (the file to patch first), and end
// the process with status Failure.
[[noreturn]] void EndFailedRun(const FailedRun& Run);
[[noreturn]] inline void Fail(const char* Action, const char* Name, int Error) {
  EndFailedRun({Why::SystemError, Action, Name, Error});
}

// Checks the signature and the encoding method of the patch at its first
// byte and prints the description unless Quiet. On a bad header the run
// ends.
void ReadStdHeader();

// Applies the records from PatchFile's position to its end to ORGFile, in
// the order of the patch. First checks that every record is complete and
// every offset is a position, so that a damaged patch changes nothing; a
// failed write ends the run.
void ReadPatch();
