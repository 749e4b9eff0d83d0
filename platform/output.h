// SPDX-License-Identifier: MIT
// Forgepatch's output, which appears whole or not at all, and the signals
// (on Windows the console events) that must not leave half of one.
// posix_output.cpp and windows_output.cpp provide it.
//
// Where it can, CreateOutput writes into a new file in the folder of the
// file that the output's name names (a symbolic link is followed and stays
// a link), and FinishOutput puts it in place under that name only once it
// is complete and on the disc: until then an existing file keeps its
// contents. The new file has no name where the system offers that and the
// process can name it at the end, else a hidden temporary one (on POSIX
// systems ".NAME.forgepatch-XXXXXXXX"), locked for as long as the run
// lives. A run that dies leaves nothing, except that temporary file where
// it is killed outright or the power fails; CreateOutput first removes such
// files of earlier runs from the folder, those of this user that no run
// holds. Where that cannot be done (the output is a device or a pipe, a
// file with more than one name, the program's own standard output, or the
// folder takes no new file), the output is written through, and a failed
// run cuts it to length 0 and removes it if it is a regular file.
//
// There is one output per process; the functions below work on it. Those
// that can fail return false and leave the reason in errno.
#pragma once

#include <cstddef>

// Takes Name as the output's name, before anything else here, and tells
// now, once for the run, whether it is the file or pipe that standard
// output goes to: a patch written there must be all that goes there.
void NameOutput(const char* Name);

// The name NameOutput took, for messages.
const char* OutputName();

// Whether the output is standard output's file, as NameOutput told.
bool OutputIsStandardOutput();

bool CreateOutput();

// Appends Count bytes to the output. Called by one thread at a time.
bool WriteOutput(const void* Bytes, std::size_t Count);

// Closes the output and puts it in place under its name. False if closing
// or placing it failed; the output is then discarded.
bool FinishOutput();

// After any failure: undoes CreateOutput as far as it can (see above).
void DiscardOutput();

// Discards the output, and removes a regular file of the output's name
// (following a symbolic link to see what it names; the name itself is
// removed): for a run that ends with no file of that name. A device, a
// folder or a name that names nothing is left alone.
void RemoveOutput();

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
