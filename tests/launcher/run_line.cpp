// SPDX-License-Identifier: MIT
// Starts a command line exactly as given, the way Explorer starts a batch
// file that files were dropped on, and ends with its exit code:
//   run_line.exe COMMAND-LINE [REPORTED-LINE]
// Wine builds a Windows command line from its arguments by its own rules, so
// the launcher's tests pass the line through here instead. Wine's cmd has no
// %cmdcmdline%, which Windows' cmd fills with the line that started it: it
// is given as an environment variable of that name, which takes its place,
// holding REPORTED-LINE, or COMMAND-LINE itself.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 3) return 125;
  std::wstring Line = argv[1];
  if (!SetEnvironmentVariableW(L"CMDCMDLINE", argc == 3 ? argv[2] : argv[1])) return 125;
  STARTUPINFOW Startup = {};
  Startup.cb = sizeof Startup;
  PROCESS_INFORMATION Process = {};
  if (!CreateProcessW(nullptr, Line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &Startup, &Process)) return 126;
  WaitForSingleObject(Process.hProcess, INFINITE);
  DWORD Code = 127;
  GetExitCodeProcess(Process.hProcess, &Code);
  CloseHandle(Process.hThread);
  CloseHandle(Process.hProcess);
  return static_cast<int>(Code);
}
