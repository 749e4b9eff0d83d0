// SPDX-License-Identifier: MIT
// Forgepatch's temporary files on Linux, the BSDs and macOS
// (posix_temporary.cpp), for the output (posix_output.cpp). A run's
// temporary file is named ".NAME.forgepatch-XXXXXXXX" beside the output
// and locked for as long as the run lives; a file of that pattern that no
// run holds is a leftover of a run that died, which the next run into that
// folder removes.
#pragma once

#include <string>

// A name beside FinalName for a file that is not complete yet, a new one on
// each call; shorter where it would be longer than FolderNameMax (-1: no
// limit known).
std::string TemporaryName(const std::string& FinalName, long FolderNameMax);

// Locks the temporary file Fd for as long as the process keeps it open. A
// file system without locks is left without one; then no run can take one
// either, and its leftovers stay.
void HoldTemporary(int Fd);

// Removes what runs killed in Folder left behind (SIGKILL, a crash, a power
// cut): the temporary files of this user that no live run holds, and
// nothing else (not a folder, a link, a device, another user's file, a file
// whose name has meanwhile gone to another file). Nothing here may fail the
// run: a folder that cannot be read keeps what it has; errno is kept.
void RemoveAbandonedTemporaries(const std::string& Folder);
