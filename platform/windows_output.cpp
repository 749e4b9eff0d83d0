// SPDX-License-Identifier: MIT
// Forgepatch's output on Windows (built with MinGW-w64), and the console
// events that discard it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>

#include "files.h"
#include "output.h"
#include "windows_shared.h"

// A new patch is written into a hidden file beside its final name, marked
// for deletion from the start, so that the system removes it when the
// process ends in any way, killed included. Once it is complete, the mark is
// taken off and the file renamed over the final name. A patch written
// through (see output.h) is marked the same way when it is a regular file.
//
// Ctrl-C and the other console events are handled by a thread of their own
// while the main thread goes on: the lock below keeps the two from working
// on the output at once.

namespace {

enum class OutputMode {
  None,
  Through,    // the named file itself, opened and cut to length 0
  Replacing,  // a hidden file beside the final name, renamed at the end
};

SRWLOCK OutputLock = SRWLOCK_INIT;
OutputMode Mode = OutputMode::None;
HANDLE Output = INVALID_HANDLE_VALUE;
bool OutputRegular = false;     // Through: a regular file, which a failure removes
bool DeletePending = false;     // the file is marked for deletion at its last close
bool OldAttributesKnown = false;
DWORD OldAttributes = 0;        // Replacing: those of the file that the patch replaces
std::string NameGiven;          // the name on the command line, for messages
std::wstring GivenName;         // the same in UTF-16
std::wstring FinalName;         // Replacing: the file that the patch replaces, links resolved
std::wstring TempName;          // Replacing: the hidden file's name
std::wstring ThroughPath;       // Through: the file that a failure removes
bool ToStandardOutput = false;

struct OutputHeld {
  OutputHeld() { AcquireSRWLockExclusive(&OutputLock); }
  ~OutputHeld() { ReleaseSRWLockExclusive(&OutputLock); }
};

bool MarkForDeletion(HANDLE Handle, bool Delete) {
  FILE_DISPOSITION_INFO Disposition{};
  Disposition.DeleteFile = Delete;
  return SetFileInformationByHandle(Handle, FileDispositionInfo, &Disposition, sizeof Disposition);
}

bool CutToZero(HANDLE Handle) {
  FILE_END_OF_FILE_INFO End{};
  return SetFileInformationByHandle(Handle, FileEndOfFileInfo, &End, sizeof End);
}

// The name of the file that Handle is open on, links resolved.
std::wstring PathOf(HANDLE Handle) {
  DWORD Length = GetFinalPathNameByHandleW(Handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (Length == 0) return std::wstring();
  std::wstring Path(Length, L'\0');
  Length = GetFinalPathNameByHandleW(Handle, Path.data(), Length, FILE_NAME_NORMALIZED);
  if (Length == 0 || Length >= Path.size()) return std::wstring();
  Path.resize(Length);
  return Path;
}

// A name beside FinalName for a file that is not complete yet; a new one on
// each call.
std::wstring TemporaryName() {
  static unsigned Counter = 0;
  unsigned Mix = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761u ^
                 static_cast<unsigned>(time(nullptr)) ^ (++Counter * 40503u);
  wchar_t Suffix[16];
  swprintf(Suffix, sizeof Suffix / sizeof Suffix[0], L".%08x", Mix);
  std::size_t Base = BaseStart(FinalName);
  return FinalName.substr(0, Base) + L"." + FinalName.substr(Base) + Suffix;
}

// A new hidden file beside FinalName, marked for deletion.
bool CreateBeside() {
  for (int Try = 0; Try < 100; Try++) {
    std::wstring Candidate = TemporaryName();
    OutputHeld Held;
    HANDLE Handle = CreateFileW(Candidate.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return FailWithLastError();
    }
    if (!MarkForDeletion(Handle, true)) {
      // Without the mark a killed run would leave it: give it up.
      DWORD Error = GetLastError();
      CloseHandle(Handle);
      DeleteFileW(Candidate.c_str());
      errno = ErrnoOf(Error);
      return false;
    }
    TempName = Candidate;
    Output = Handle;
    DeletePending = true;
    Mode = OutputMode::Replacing;
    return true;
  }
  errno = EEXIST;
  return false;
}

bool CreateThrough(bool Exists, FileKind Kind) {
  // A device or a pipe is opened as it is; a file is created or opened and
  // then cut, so that its attributes do not get in the way.
  bool Regular = !Exists || Kind == FileKind::Regular;
  DWORD Disposition = Regular ? OPEN_ALWAYS : OPEN_EXISTING;
  DWORD Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  OutputHeld Held;
  HANDLE Handle = INVALID_HANDLE_VALUE;
  if (Regular)
    Handle = CreateFileW(GivenName.c_str(), GENERIC_WRITE | DELETE, Share, nullptr, Disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // Some files can be written but not deleted, such as a redirected
  // standard output that the shell opened without sharing deletion.
  if (Handle == INVALID_HANDLE_VALUE)
    Handle = CreateFileW(GivenName.c_str(), GENERIC_WRITE, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (Handle == INVALID_HANDLE_VALUE) {
    FailOpening(GivenName);
    return false;
  }
  OutputRegular = KindOfHandle(Handle) == FileKind::Regular;
  if (OutputRegular) {
    ThroughPath = PathOf(Handle);
    if (ThroughPath.empty()) ThroughPath = GivenName;
    DeletePending = MarkForDeletion(Handle, true);
    if (!CutToZero(Handle)) {
      DWORD Error = GetLastError();
      if (DeletePending) MarkForDeletion(Handle, false);
      CloseHandle(Handle);
      errno = ErrnoOf(Error);
      return false;
    }
  }
  Output = Handle;
  Mode = OutputMode::Through;
  return true;
}

// Undoes CreateOutput as far as it can. The output lock is held.
void DiscardHeld() {
  DWORD Saved = GetLastError();
  int SavedErrno = errno;
  switch (Mode) {
    case OutputMode::Through:
      if (Output != INVALID_HANDLE_VALUE) {
        if (OutputRegular) {
          CutToZero(Output);
          if (!DeletePending) DeletePending = MarkForDeletion(Output, true);
          CloseHandle(Output);
          if (!DeletePending) DeleteFileW(ThroughPath.c_str());
        } else {
          CloseHandle(Output);
        }
      } else if (OutputRegular) {  // closed already, its close failed
        HANDLE Handle = CreateFileW(ThroughPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (Handle != INVALID_HANDLE_VALUE) {
          if (KindOfHandle(Handle) == FileKind::Regular) CutToZero(Handle);
          CloseHandle(Handle);
        }
        DeleteFileW(ThroughPath.c_str());
      }
      break;
    case OutputMode::Replacing:
      if (Output != INVALID_HANDLE_VALUE) {
        if (!DeletePending) DeletePending = MarkForDeletion(Output, true);
        CloseHandle(Output);
      }
      if (!DeletePending) DeleteFileW(TempName.c_str());
      break;
    case OutputMode::None:
      break;
  }
  Mode = OutputMode::None;
  Output = INVALID_HANDLE_VALUE;
  DeletePending = false;
  SetLastError(Saved);
  errno = SavedErrno;
}

// The exit code of a console program that Ctrl-C or Ctrl-Break ended.
constexpr UINT InterruptedExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

BOOL WINAPI OnConsoleEvent(DWORD Event) {
  switch (Event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // Taken and never given back: the main thread stops at its next step on
  // the output, and the process ends here. A write that is under way to a
  // regular file ends first; one to a pipe or a device does not hold the
  // lock, since there is nothing to remove then.
  AcquireSRWLockExclusive(&OutputLock);
  DiscardHeld();
  RestoreConsole();
  TerminateProcess(GetCurrentProcess(), InterruptedExitCode);
  return TRUE;
}

bool SameAsStandardOutput(HANDLE Handle) {
  HANDLE Out = reinterpret_cast<HANDLE>(_get_osfhandle(1));
  if (Out == INVALID_HANDLE_VALUE) return false;
  if (IsConsole(Handle) && IsConsole(Out)) return true;
  return SameHandles(Handle, Out);
}

}  // namespace

void NameOutput(const char* Name) {
  GivenName = Wide(Name);
  NameGiven = Name;
  ToStandardOutput = false;
  if (GivenName.empty() || NamesAPipe(GivenName)) return;
  HANDLE Handle = OpenToInspect(GivenName);
  if (Handle == INVALID_HANDLE_VALUE) return;
  ToStandardOutput = SameAsStandardOutput(Handle);
  CloseHandle(Handle);
}

const char* OutputName() { return NameGiven.c_str(); }

bool CreateOutput() {
  if (GivenName.empty()) {
    errno = ENOENT;
    return false;
  }
  // A named pipe is written through, as it is; it is never looked at.
  bool Exists = false;
  FileKind Kind = FileKind::Missing;
  DWORD Links = 1;
  std::wstring Resolved;
  if (NamesAPipe(GivenName)) {
    Exists = true;
    Kind = FileKind::Other;
  } else if (HANDLE Handle = OpenToInspect(GivenName); Handle != INVALID_HANDLE_VALUE) {
    Exists = true;
    Kind = KindOfHandle(Handle);
    BY_HANDLE_FILE_INFORMATION Info;
    if (Kind == FileKind::Regular && GetFileInformationByHandle(Handle, &Info)) {
      Links = Info.nNumberOfLinks;
      OldAttributes = Info.dwFileAttributes;
      OldAttributesKnown = true;
    }
    if (Kind == FileKind::Regular) Resolved = PathOf(Handle);
    CloseHandle(Handle);
  }
  // Opening a folder for writing fails for want of permission here; the
  // reason is that it is a folder.
  if (Kind == FileKind::Directory) {
    errno = EISDIR;
    return false;
  }
  DWORD Attributes = GetFileAttributesW(GivenName.c_str());  // of a link itself
  bool IsLink = Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // Replacing needs a regular file with one name that can be written; a
  // link that names nothing yet is written through, which creates its file.
  bool Writable = Exists && Kind == FileKind::Regular && !(OldAttributes & FILE_ATTRIBUTE_READONLY);
  if (Writable) {
    HANDLE Probe = CreateFileW(GivenName.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (Probe != INVALID_HANDLE_VALUE)
      CloseHandle(Probe);
    else
      Writable = GetLastError() == ERROR_SHARING_VIOLATION;
  }
  bool Replace = !ToStandardOutput && (Exists ? Kind == FileKind::Regular && Links == 1 && Writable : !IsLink);
  if (Replace) {
    FinalName = Resolved.empty() ? GivenName : Resolved;
    if (!Exists) OldAttributesKnown = false;
    // A name the folder cannot hold is told by the open below, not after
    // the scan.
    if (FinalName.size() - BaseStart(FinalName) <= MaxNameLength && CreateBeside()) return true;
  }
  return CreateThrough(Exists, Kind);
}

bool OutputIsStandardOutput() { return ToStandardOutput; }

bool WriteOutput(const void* Bytes, std::size_t Count) {
  // Writes to a regular file written through hold the lock, so that an
  // interruption cuts it only after them; other writes may wait for good
  // (a pipe nobody reads), and an interruption has nothing to undo there.
  bool Hold = Mode == OutputMode::Through && OutputRegular;
  if (Hold) AcquireSRWLockExclusive(&OutputLock);
  bool Written = WriteAll(Output, Bytes, Count, -1);
  if (Hold) ReleaseSRWLockExclusive(&OutputLock);
  return Written;
}

bool FinishOutput() {
  OutputHeld Held;
  DWORD Error = NO_ERROR;
  switch (Mode) {
    case OutputMode::Through:
      if (DeletePending && !MarkForDeletion(Output, false)) {
        Error = GetLastError();
        break;
      }
      DeletePending = false;
      if (!CloseHandle(Output)) {
        Output = INVALID_HANDLE_VALUE;
        Error = GetLastError();
        break;
      }
      Output = INVALID_HANDLE_VALUE;
      Mode = OutputMode::None;
      return true;
    case OutputMode::Replacing: {
      if (!MarkForDeletion(Output, false)) {
        Error = GetLastError();
        break;
      }
      DeletePending = false;
      // The patch takes the attributes of the file it replaces (hidden,
      // say), else those of a new file.
      FILE_BASIC_INFO Basic{};
      Basic.FileAttributes = OldAttributesKnown ? OldAttributes & ~FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_ARCHIVE;
      if (Basic.FileAttributes == 0) Basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(Output, FileBasicInfo, &Basic, sizeof Basic);
      if (!MoveFileExW(TempName.c_str(), FinalName.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        Error = GetLastError();
        break;
      }
      // In place and complete: closing it cannot take that back.
      CloseHandle(Output);
      Output = INVALID_HANDLE_VALUE;
      Mode = OutputMode::None;
      return true;
    }
    case OutputMode::None:
      return true;
  }
  DiscardHeld();
  errno = ErrnoOf(Error);
  return false;
}

void DiscardOutput() {
  OutputHeld Held;
  DiscardHeld();
}

void RemoveOutput() {
  DiscardOutput();
  if (GivenName.empty() || NamesAPipe(GivenName)) return;
  HANDLE Handle = OpenToInspect(GivenName);
  if (Handle == INVALID_HANDLE_VALUE) return;
  bool Regular = KindOfHandle(Handle) == FileKind::Regular;
  CloseHandle(Handle);
  if (Regular) DeleteFileW(GivenName.c_str());
}

void DiscardOutputOnInterruption() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

// Console events are handled in a thread of their own, which waits for a
// write under way to end before it discards the output.
void KeepInterruptionsOff() {}

void SilenceStandardOutput() {
  fflush(stdout);
  int Null = _open("NUL", _O_WRONLY);
  if (Null < 0) return;
  _dup2(Null, 1);
  _close(Null);
}
