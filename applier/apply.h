// Fitpatch's reading steps: the header check and the record application.
// They work on the file-scope streams that main opens, and end the process
// themselves on a fatal fault, with status 1.
#pragma once

#include <cstdint>
#include <cstdio>

extern std::int16_t Quiet;
extern unsigned char EncodingMethod;
extern FILE* ORGFile;    // the file to patch, open "rb+"
extern FILE* PatchFile;  // the patch, open "rb"
extern const char* File1;  // their names, for messages
extern const char* File2;

// Ends the process with Status. The program exits; the fuzz harness defines
// its own to get control back.
[[noreturn]] void EndProcess(int Status);

// Closes ORGFile, then PatchFile (those still open). Returns 0, or the error
// number when closing the file to patch failed, which means lost writes.
int CloseFiles();

// Checks the signature and the encoding method of the patch at its first
// byte and prints the description unless Quiet. On a bad header: its
// message, both files closed, status 1.
void ReadStdHeader();

// Applies the records from PatchFile's position to its end to ORGFile, in
// the order of the patch. First checks that every record is complete and
// every offset is a position, so that a damaged patch changes nothing; a
// failed write ends the run with a message and status 1.
void ReadPatch();
