// SPDX-License-Identifier: MIT
// The system under both programs: the process, error texts and files.
// posix_files.cpp and windows_files.cpp provide it; output.h is the other
// half of the platform layer, Forgepatch's output.
//
// The programs use the C library's streams for what it does the same
// everywhere (opening by name through OpenFile, reading in order, closing,
// printing), and these functions for everything else: positions, lengths,
// reads and writes at a position, what a file is and which file it is.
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

// Called once at every end of a run (a usage text, an error, a finished
// run), after its last text, with the status the process is about to end
// with. A Windows console program that Explorer starts has a console of its
// own, which closes with the program, before anyone could read it: when the
// program is alone on its console and standard input, output and error are
// all that console, this says "Press Enter to close this window." there and
// waits for a line, or for the input to end or fail; Ctrl-C, Ctrl-Break or
// closing the window then ends the process with Status. Started from cmd,
// PowerShell or a script, with any standard stream redirected, and on other
// systems, it does nothing.
void HoldConsoleWindow(int Status);

// The reason an errno value stands for, in the same words on every system.
const char* ErrorText(int Error);

// How many processors this process may run on, asked of the system itself
// (no file of /proc or /sys is read, so that it holds in a root without
// them); at least 1, and 1 where the system cannot tell.
unsigned ProcessorsAvailable();

// ---- what a file is -----------------------------------------------------------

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

// The length of an open regular file or block device; -1 on failure.
std::int64_t FileLength(std::FILE* File);

// Whether two open files, or a name and an open file, are the same file
// (under any name: a hard link or a symbolic link counts). False when Name
// does not exist.
bool SameFile(std::FILE* A, std::FILE* B);
bool NameIsFile(const char* Name, std::FILE* File);

// ---- opening ----------------------------------------------------------------

// fopen for the modes "rb" and "rb+". A folder opens for reading everywhere,
// as it does on POSIX systems (where its reads then fail); Windows' fopen
// refuses it with "Permission denied".
std::FILE* OpenFile(const char* Name, const char* Mode);

// ---- positions, reads and writes --------------------------------------------

// Where File's stream stands, in bytes from its start; -1 on failure.
std::int64_t PositionOf(std::FILE* File);

// Moves File's stream to Position bytes from its start.
bool SeekTo(std::FILE* File, std::int64_t Position);

// Reads up to Count bytes at Offset without moving the stream, as many as
// the file has: fewer only at its end. Returns the number read, -1 on a
// read error. Safe to call from several threads at once.
std::int64_t ReadAt(std::FILE* File, void* Buffer, std::size_t Count, std::int64_t Offset);

// Writes all Count bytes at Offset without moving the stream.
bool WriteAt(std::FILE* File, const void* Bytes, std::size_t Count, std::int64_t Offset);

// Tells the system that File will be read once from start to end.
void HintSequential(std::FILE* File);

// Waits until no other process holds File, which is open for writing,
// locked this way, and then holds it until it is closed: two runs that
// write one file take turns. Where the file system keeps no locks, the run
// goes on without one. Only runs that lock the file wait for each other.
// Where that lock cannot be had and the lock of the byte range is taken
// instead, it is taken without waiting, since any program may hold such a
// lock for as long as it likes: false when another process holds one.
bool LockForWriting(std::FILE* File);
