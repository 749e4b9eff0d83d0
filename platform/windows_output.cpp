// SPDX-License-Identifier: MIT
// Forgepatch's output on Windows (built with MinGW-w64), and the console
// events that discard it.
#include <windows.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "files.h"
#include "output.h"
#include "windows_shared.h"

// A new patch is written into a hidden file beside its final name, marked
// for deletion from the start, so that the system removes it when the
// process ends in any way, killed included. Once it is complete, the mark is
// taken off and the file renamed over the final name. A patch written
// through (see output.h) is marked the same way when it is a regular file.
// The final name is the output's with symbolic links resolved: the system
// tells it for a link to a file that exists; for a link to a file not made
// yet, the links' own reparse data is read, hop by hop, so that the patch
// appears under the name the last link gives and every link stays a link.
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

bool IsSeparator(wchar_t C) { return C == L'\\' || C == L'/'; }

// Where Count more parts of Path, from From on, end (after the separator
// that ends the last of them, if any).
std::size_t AfterParts(const std::wstring& Path, std::size_t From, int Count) {
  std::size_t At = From;
  for (int Part = 0; Part < Count && At < Path.size(); Part++) {
    while (At < Path.size() && !IsSeparator(Path[At])) At++;
    if (At < Path.size()) At++;
  }
  return At;
}

// Where the root of a full Path ends: after "X:\", "\\server\share\",
// "\\?\X:\", "\\?\UNC\server\share\" or "\\?\Volume{...}\"; 0 for a
// path that has none.
std::size_t RootEnd(const std::wstring& Path) {
  bool TwoSeparators = Path.size() >= 2 && IsSeparator(Path[0]) && IsSeparator(Path[1]);
  if (TwoSeparators && Path.size() >= 4 && (Path[2] == L'?' || Path[2] == L'.') && IsSeparator(Path[3])) {
    bool Unc = Path.size() >= 8 && _wcsnicmp(Path.c_str() + 4, L"UNC", 3) == 0 && IsSeparator(Path[7]);
    return Unc ? AfterParts(Path, 8, 2) : AfterParts(Path, 4, 1);
  }
  if (TwoSeparators) return AfterParts(Path, 2, 2);
  if (Path.size() >= 2 && Path[1] == L':') return Path.size() >= 3 && IsSeparator(Path[2]) ? 3 : 2;
  return 0;
}

// Path with its "." and ".." parts taken out and one separator between
// parts; ".." stops at the root. Done here, not by the system, because the
// system leaves "\\?\" paths as they are.
std::wstring Collapsed(const std::wstring& Path) {
  std::size_t Root = RootEnd(Path);
  std::wstring Result = Path.substr(0, Root);
  if (!Result.empty() && !IsSeparator(Result.back()) && Result.back() != L':') Result += L'\\';
  std::vector<std::wstring> Parts;
  for (std::size_t At = Root; At < Path.size();) {
    std::size_t End = At;
    while (End < Path.size() && !IsSeparator(Path[End])) End++;
    std::wstring Part = Path.substr(At, End - At);
    if (Part == L"..") {
      if (!Parts.empty()) Parts.pop_back();
    } else if (!Part.empty() && Part != L".") {
      Parts.push_back(Part);
    }
    At = End + 1;
  }
  for (std::size_t Part = 0; Part < Parts.size(); Part++) Result += (Part == 0 ? L"" : L"\\") + Parts[Part];
  return Result;
}

// The layout of a symbolic link's reparse data, as the system gives it.
constexpr std::size_t TagAt = 0, DataLengthAt = 4, SubstituteOffsetAt = 8, SubstituteLengthAt = 10, FlagsAt = 16,
                      NamesAt = 20;
constexpr std::uint32_t RelativeLink = 1;  // SYMLINK_FLAG_RELATIVE

template <class Number>
Number NumberAt(const unsigned char* Data, std::size_t At) {
  Number Value;
  std::memcpy(&Value, Data + At, sizeof Value);
  return Value;
}

// Path, made full against the current folder (and drive) as the system
// would open it; empty if it cannot be.
std::wstring FullPathOf(const std::wstring& Path) {
  DWORD Length = GetFullPathNameW(Path.c_str(), 0, nullptr, nullptr);
  if (Length == 0) return std::wstring();
  std::wstring Full(Length, L'\0');
  Length = GetFullPathNameW(Path.c_str(), Length, Full.data(), nullptr);
  if (Length == 0 || Length >= Full.size()) return std::wstring();
  Full.resize(Length);
  return Full;
}

// The name that a chain of symbolic links from Name, none of which names an
// existing file, ends at; empty where it cannot be followed: a chain longer
// than the system follows (a loop), a link to a folder, a reparse point of
// another kind, or a name that cannot be looked at.
std::wstring FollowLinks(const std::wstring& Name) {
  static unsigned char Data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  std::wstring Path = FullPathOf(Name);
  // The system itself follows at most 63 links in one name.
  for (int Hop = 0; Hop < 63 && !Path.empty(); Hop++) {
    HANDLE Link = CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (Link == INVALID_HANDLE_VALUE) {
      DWORD Error = GetLastError();
      // The name the last link gives: the file to be. A missing folder on
      // the way fails the creation of the file beside it, as it should.
      return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND ? Path : std::wstring();
    }
    FILE_ATTRIBUTE_TAG_INFO Tag{};
    DWORD Got = 0;
    // A file that is there after all (made since the output was looked at)
    // is written through, like one that could not be looked at.
    bool Read = GetFileInformationByHandleEx(Link, FileAttributeTagInfo, &Tag, sizeof Tag) &&
                Tag.ReparseTag == IO_REPARSE_TAG_SYMLINK && !(Tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                DeviceIoControl(Link, FSCTL_GET_REPARSE_POINT, nullptr, 0, Data, sizeof Data, &Got, nullptr);
    CloseHandle(Link);
    if (!Read) return std::wstring();
    Path = LinkTargetOf(Path, Data, Got);
  }
  return std::wstring();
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
  if (!EndsTheProcess(Event)) return FALSE;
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

std::wstring LinkTargetOf(const std::wstring& LinkPath, const void* Bytes, std::size_t Size) {
  const auto* Data = static_cast<const unsigned char*>(Bytes);
  if (Size < NamesAt || NumberAt<std::uint32_t>(Data, TagAt) != IO_REPARSE_TAG_SYMLINK) return std::wstring();
  std::size_t End = std::min<std::size_t>(Size, 8 + std::size_t{NumberAt<std::uint16_t>(Data, DataLengthAt)});
  std::size_t Offset = NumberAt<std::uint16_t>(Data, SubstituteOffsetAt);
  std::size_t Length = NumberAt<std::uint16_t>(Data, SubstituteLengthAt);
  if (Length == 0 || Length % 2 != 0 || NamesAt + Offset + Length > End) return std::wstring();
  std::wstring Target(Length / 2, L'\0');
  std::memcpy(Target.data(), Data + NamesAt + Offset, Length);
  if (NumberAt<std::uint32_t>(Data, FlagsAt) & RelativeLink) {
    std::size_t Folder = IsSeparator(Target[0]) ? RootEnd(LinkPath) : BaseStart(LinkPath);
    return Collapsed(LinkPath.substr(0, Folder) + Target);
  }
  // An absolute target is a name of the system's object space: "\??\X:\..."
  // for a drive, "\??\UNC\server\share\..." for a share, "\??\" and
  // anything else (a volume by its number) for what only "\\?\" reaches.
  const std::wstring Objects = L"\\??\\";
  if (Target.compare(0, Objects.size(), Objects) != 0) return std::wstring();
  std::wstring Rest = Target.substr(Objects.size());
  if (Rest.size() >= 4 && _wcsnicmp(Rest.c_str(), L"UNC", 3) == 0 && IsSeparator(Rest[3]))
    return Collapsed(L"\\\\" + Rest.substr(4));
  if (Rest.size() >= 2 && Rest[1] == L':') return Collapsed(Rest);
  return Collapsed(L"\\\\?\\" + Rest);
}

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
  bool Writable = Exists && Kind == FileKind::Regular && !(OldAttributes & FILE_ATTRIBUTE_READONLY);
  if (Writable) {
    HANDLE Probe = CreateFileW(GivenName.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (Probe != INVALID_HANDLE_VALUE)
      CloseHandle(Probe);
    else
      Writable = GetLastError() == ERROR_SHARING_VIOLATION;
  }
  // Replacing needs a regular file with one name that can be written, or
  // no file yet: a link that names nothing yet is followed to the name its
  // file is to have, so that a cut patch never appears under it either.
  std::wstring FollowedName;
  if (!Exists && IsLink) FollowedName = FollowLinks(GivenName);
  bool Replace = !ToStandardOutput && (Exists ? Kind == FileKind::Regular && Links == 1 && Writable
                                               : !IsLink || !FollowedName.empty());
  if (Replace) {
    FinalName = !FollowedName.empty() ? FollowedName : !Resolved.empty() ? Resolved : GivenName;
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
