// SPDX-License-Identifier: MIT
// The end of a run that Explorer started, on Windows (files.h,
// HoldConsoleWindow): the console window that the system made for the
// program closes as soon as the program ends, so the program asks for Enter
// first.
#include <windows.h>

#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "windows_shared.h"

namespace {

// Told when the process starts rather than at its end: a shell that started
// the program and is closed while it runs leaves it alone on the console,
// and it must not wait then.
bool StartedAlone = false;
HANDLE Input = INVALID_HANDLE_VALUE;
HANDLE Screen = INVALID_HANDLE_VALUE;  // standard output, where every text of the programs goes
UINT StatusAtEnd = 0;

// With the CR LF of the programs' other lines, which their text stream adds.
const char Prompt[] = "Press Enter to close this window.\r\n";

HANDLE StandardHandle(int Fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(Fd)); }

// The console's events during the wait end the run as it was going to end.
// Runs in a thread of its own, while the main thread waits for the line.
BOOL WINAPI EndWaiting(DWORD Event) {
  if (!EndsTheProcess(Event)) return FALSE;
  RestoreConsole();
  TerminateProcess(GetCurrentProcess(), StatusAtEnd);
  return TRUE;
}

// Until a line ends, or the input ends or fails (its console is gone).
void ReadALine() {
  char Chunk[256];
  DWORD Got = 0;
  while (ReadFile(Input, Chunk, sizeof Chunk, &Got, nullptr) && Got > 0) {
    if (std::memchr(Chunk, '\n', Got) != nullptr) return;
  }
}

}  // namespace

void NoteHowStarted() {
  Input = StandardHandle(0);
  Screen = StandardHandle(1);
  StartedAlone = AloneOnTheConsole(Input, Screen, StandardHandle(2));
}

void HoldConsoleWindow(int Status) {
  if (!StartedAlone) return;
  StartedAlone = false;
  std::fflush(stdout);
  std::fflush(stderr);
  StatusAtEnd = static_cast<UINT>(Status);
  // Ahead of any other handler: the output's (output.h) would end the
  // process as an interrupted run.
  SetConsoleCtrlHandler(EndWaiting, TRUE);
  // Keys pressed during the run do not answer a question not asked yet.
  // A line as the console gives it: echoed, ended by Enter, with Ctrl-C as
  // an event rather than a character.
  DWORD Mode = 0;
  if (GetConsoleMode(Input, &Mode)) {
    FlushConsoleInputBuffer(Input);
    SetConsoleMode(Input, Mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  }
  if (!WriteAll(Screen, Prompt, sizeof Prompt - 1, -1)) return;
  ReadALine();
}
