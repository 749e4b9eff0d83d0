// SPDX-License-Identifier: MIT
// Fitpatch's state and the steps of a run, shared by its entry
// (fitpatch.cpp: the command line, the checks of the files, the order of
// the steps) and its work (apply.cpp: the header check, the record
// application, and the one way a failed run ends).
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

// How a failed run ends the process: with exit, unless a harness that
// drives the steps in its own process (the fuzz target) takes control
// back. It does not return.
extern void (*EndProcess)(int Status);

// Closes ORGFile, then PatchFile (those still open). Returns 0, or the error
// number when closing the file to patch failed, which means lost writes.
int CloseFiles();

// The one way a failed run ends: close the files still open (the file to
// patch first), and end the process with status Failure. Those below say
// why first, on standard output, whatever Quiet says.
[[noreturn]] void EndFailedRun();
//   Format and what follows it as for printf.
[[noreturn]] [[gnu::format(printf, 1, 2)]] void FailSaying(const char* Format, ...);
//   "Cannot <Action> <Name>: <reason>".
[[noreturn]] void Fail(const char* Action, const char* Name, int Error);

// Checks the signature and the encoding method of the patch at its first
// byte and prints the description unless Quiet. On a bad header: its
// message, and the run ends.
void ReadStdHeader();

// Applies the records from PatchFile's position to its end to ORGFile, in
// the order of the patch. First checks that every record is complete and
// every offset is a position, so that a damaged patch changes nothing; a
// failed write ends the run with a message.
void ReadPatch();
