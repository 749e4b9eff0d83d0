// The one place that knows the operating system. Both programs are written
// against these functions alone; posix.cpp and windows.cpp provide them.
//
// Functions that can fail return false (or -1) and leave the reason in
// errno, so that the caller can say "Cannot <do> NAME: ErrorText(errno)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Call first in main. Makes sure standard input, output and error are
// open (a closed one is opened on the null device), so that no file the
// program opens can take their place; lets an over-large write fail with an
// error instead of ending the process; prepares the console.
void PrepareProcess();

// The reason an errno value stands for, in the same words on every system.
const char* ErrorText(int Error);

// ---- files ------------------------------------------------------------------

enum class FileKind {
  Missing,      // cannot be told (it does not exist, or is out of reach)
  Regular,
  Directory,
  BlockDevice,  // a disc or a partition
  Other,        // a pipe, a socket, a terminal or another character device
};

// What Name is, following symbolic links, without opening it: opening a
// pipe would wait for the other end.
FileKind KindOfName(const char* Name);
FileKind KindOfFile(std::FILE* File);

// fopen for the modes "rb" and "rb+". A folder opens for reading everywhere,
// as it does on POSIX systems (where its reads then fail); Windows' fopen
// refuses it with "Permission denied".
std::FILE* OpenFile(const char* Name, const char* Mode);

// The length of an open regular file or block device; -1 on failure.
std::int64_t FileLength(std::FILE* File);

// Whether two open files, or a name and an open file, are the same file
// (under any name: a hard link or a symbolic link counts). False when Name
// does not exist.
bool SameFile(std::FILE* A, std::FILE* B);
bool NameIsFile(const char* Name, std::FILE* File);

// Reads up to Count bytes at Offset without moving the stream, as many as
// the file has: fewer only at its end. Returns the number read, -1 on a
// read error. Safe to call from several threads at once.
std::int64_t ReadAt(std::FILE* File, void* Buffer, std::size_t Count, std::int64_t Offset);

// Writes all Count bytes at Offset without moving the stream.
bool WriteAt(std::FILE* File, const void* Bytes, std::size_t Count, std::int64_t Offset);

// Tells the system that File will be read once from start to end.
void HintSequential(std::FILE* File);

// ---- the output of Forgepatch -------------------------------------------------
//
// A patch appears whole or not at all. Where it can, CreateOutput writes
// into a new file in the folder of the file that Name names (a symbolic link
// is followed and stays a link), and FinishOutput puts it in place under
// that name only once it is complete: until then an existing file keeps its
// contents, and a run that dies in any way leaves nothing. Where that cannot
// be done (the output is a device or a pipe, a file with more than one name,
// the program's own standard output, or the folder takes no new file), the
// output is written through, and a failed run cuts it to length 0 and
// removes it if it is a regular file.
//
// There is one output per process; the functions below work on it.

bool CreateOutput(const char* Name);

// Whether the output is the file or pipe that standard output goes to, so
// that nothing else may be printed there.
bool OutputIsStandardOutput();

// Appends Count bytes to the output. Called by one thread at a time.
bool WriteOutput(const void* Bytes, std::size_t Count);

// Completes the output. With Keep, it is closed and put in place under its
// name. Without, it is dropped and no regular file of that name remains (a
// device is left alone). False if closing or placing it failed; the output
// is then discarded.
bool FinishOutput(bool Keep);

// After any failure: undoes CreateOutput as far as it can (see above).
void DiscardOutput();

// From now on SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGQUIT (on Windows
// Ctrl-C, Ctrl-Break and closing the console) discard the output, then end
// the process the way that signal ends it. A signal that the caller chose
// to ignore stays ignored.
void DiscardOutputOnInterruption();

// Called by a thread other than the main one, which alone writes the
// output: those signals are then always handled in the main thread, never
// while it is in the middle of a write.
void KeepInterruptionsOff();

// Sends standard output to the null device, for a run whose output is its
// own standard output.
void SilenceStandardOutput();
