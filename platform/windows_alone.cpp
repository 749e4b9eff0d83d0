// SPDX-License-Identifier: MIT
// Whether a program was started as Explorer starts it (windows_shared.h,
// AloneOnTheConsole), as the system tells. A file of its own, so that the
// tests' build of the programs can put its own answer in its place.
#include <windows.h>

#include "windows_shared.h"

bool AloneOnTheConsole(HANDLE In, HANDLE Out, HANDLE Err) {
  // A redirected stream is a file, a pipe or the null device.
  if (!IsConsole(In) || !IsConsole(Out) || !IsConsole(Err)) return false;
  // cmd, PowerShell and the script that starts a program share their
  // console with it; Explorer makes a new one for it alone.
  DWORD Processes[2];
  return GetConsoleProcessList(Processes, 2) == 1;
}
