// SPDX-License-Identifier: MIT
// What the two Windows parts of the platform layer share: errors of the
// system as errno values, names in UTF-16, and what a handle is open on.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "files.h"

// The errno value for an error of the system.
int ErrnoOf(DWORD Error);

// Sets errno from the system's last error; returns false for the caller's
// convenience.
bool FailWithLastError();

// A name of the programs' code page in UTF-16; empty if it cannot be turned.
std::wstring Wide(const char* Name);

// Where the last part of Path starts: after its last separator, or after a
// drive ("C:name" names a file in the current folder of drive C).
std::size_t BaseStart(const std::wstring& Path);

// Every file system of Windows takes at most 255 UTF-16 units in one part of
// a path.
inline constexpr std::size_t MaxNameLength = 255;

// The name that the symbolic link at LinkPath (a full path) gives, from the
// reparse data that FSCTL_GET_REPARSE_POINT reads of it: a relative target
// taken from the link's folder (from its drive's root when it starts with
// a separator), an absolute one as a path of the programs' own form, and
// "." and ".." parts taken out as the system does. Empty for data that is
// not a symbolic link's, is cut short, or names what no such path reaches.
std::wstring LinkTargetOf(const std::wstring& LinkPath, const void* Data, std::size_t Size);

// Sets errno for a failed open of Path. A part longer than any file system
// takes is the reason whatever the system says (an invalid name, a file not
// found).
void FailOpening(const std::wstring& Path);

// Opens Path to look at it, following links: no access to its contents, so
// that neither a lock nor the lack of read permission gets in the way.
HANDLE OpenToInspect(const std::wstring& Path);

// Whether Path names a named pipe. A pipe is told by its name: opening one
// would take an instance of it from the program that serves it.
bool NamesAPipe(const std::wstring& Path);

FileKind KindOfHandle(HANDLE Handle);

// Whether two handles are open on the same file (by its volume and its
// number there). False for anything but files on a disk.
bool SameHandles(HANDLE A, HANDLE B);

bool IsConsole(HANDLE Handle);

// Gives the console back the output code page it had before the run.
void RestoreConsole();

// Whether a console event ends the process unless a handler does it first:
// Ctrl-C, Ctrl-Break, the window closed, the user logging off, a shutdown.
bool EndsTheProcess(DWORD Event);

// Whether the process is alone on its console, with standard input, output
// and error (In, Out, Err) all on it: how Explorer starts a console
// program. windows_alone.cpp asks the system; the tests' build of the
// programs that stands in for such a start links an answer of its own.
bool AloneOnTheConsole(HANDLE In, HANDLE Out, HANDLE Err);

// Tells, once the standard streams are open, whether the run is to end with
// HoldConsoleWindow's wait (files.h).
void NoteHowStarted();

// Writes all Count bytes at Offset, or at the handle's own position when
// Offset is negative; a write that takes nothing counts as a full disk.
bool WriteAll(HANDLE Handle, const void* Bytes, std::size_t Count, std::int64_t Offset);
