// The platform layer for Windows (built with MinGW-w64).
//
// Names reach the programs in the active code page, which the embedded
// manifest sets to UTF-8; the functions here turn them into UTF-16 the way
// the C library's fopen does and use the wide system calls. Errors of the
// system are turned into errno values, so that the programs' messages read
// as they do elsewhere.
#include <windows.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform.h"

namespace {

int ErrnoOf(DWORD Error) {
  switch (Error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

// Sets errno from the system's last error; returns false for the caller's
// convenience.
bool FailWithLastError() {
  errno = ErrnoOf(GetLastError());
  return false;
}

std::wstring Wide(const char* Name) {
  int Length = MultiByteToWideChar(CP_ACP, 0, Name, -1, nullptr, 0);
  if (Length <= 0) return std::wstring();
  std::wstring Result(static_cast<std::size_t>(Length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, Name, -1, Result.data(), Length);
  Result.resize(static_cast<std::size_t>(Length - 1));
  return Result;
}

HANDLE HandleOf(std::FILE* File) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(File))); }

bool IsSeparator(wchar_t C) { return C == L'\\' || C == L'/'; }

// Where the last part of Path starts: after its last separator, or after a
// drive ("C:name" names a file in the current folder of drive C).
std::size_t BaseStart(const std::wstring& Path) {
  std::size_t Separator = Path.find_last_of(L"\\/");
  if (Separator != std::wstring::npos) return Separator + 1;
  return Path.size() >= 2 && Path[1] == L':' ? 2 : 0;
}

// Every file system of Windows takes at most 255 UTF-16 units in one part of
// a path.
constexpr std::size_t MaxNameLength = 255;

bool HasOverlongPart(const std::wstring& Path) {
  std::size_t Length = 0;
  for (wchar_t C : Path) {
    Length = IsSeparator(C) ? 0 : Length + 1;
    if (Length > MaxNameLength) return true;
  }
  return false;
}

// The errno for a failed open of Path. A part longer than any file system
// takes is the reason whatever the system says (an invalid name, a file not
// found).
void FailOpening(const std::wstring& Path) {
  errno = HasOverlongPart(Path) ? ENAMETOOLONG : ErrnoOf(GetLastError());
}

// Opens Path to look at it, following links: no access to its contents, so
// that neither a lock nor the lack of read permission gets in the way.
HANDLE OpenToInspect(const std::wstring& Path) {
  return CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A named pipe is told by its name: opening one would take an instance of
// it from the program that serves it.
bool NamesAPipe(const std::wstring& Path) {
  if (Path.size() < 9 || !IsSeparator(Path[0]) || !IsSeparator(Path[1]) || !IsSeparator(Path[3])) return false;
  if (Path[2] != L'.' && Path[2] != L'?') return false;
  return _wcsnicmp(Path.c_str() + 4, L"pipe", 4) == 0 && IsSeparator(Path[8]);
}

FileKind KindOfHandle(HANDLE Handle) {
  switch (GetFileType(Handle)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_UNKNOWN:
      return GetLastError() == NO_ERROR ? FileKind::Other : FileKind::Missing;
    default:  // a character device (the console, NUL, a serial port) or a pipe
      return FileKind::Other;
  }
  // A volume or a whole disc is a disk that has no file information.
  BY_HANDLE_FILE_INFORMATION Info;
  if (!GetFileInformationByHandle(Handle, &Info)) return FileKind::BlockDevice;
  return (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::Regular;
}

// What tells a file from every other: its volume and its number there.
struct FileIdentity {
  ULONGLONG Volume = 0;
  FILE_ID_128 Id{};
  bool Long = false;  // from FILE_ID_INFO (128-bit ids, as ReFS has)
};

bool IdentityOf(HANDLE Handle, bool Long, FileIdentity* Out) {
  if (GetFileType(Handle) != FILE_TYPE_DISK) return false;
  *Out = FileIdentity{};
  Out->Long = Long;
  if (Long) {
    FILE_ID_INFO Info;
    if (!GetFileInformationByHandleEx(Handle, FileIdInfo, &Info, sizeof Info)) return false;
    Out->Volume = Info.VolumeSerialNumber;
    Out->Id = Info.FileId;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION Info;
  if (!GetFileInformationByHandle(Handle, &Info)) return false;
  Out->Volume = Info.dwVolumeSerialNumber;
  DWORD Index[2] = {Info.nFileIndexLow, Info.nFileIndexHigh};
  std::memcpy(Out->Id.Identifier, Index, sizeof Index);
  return true;
}

bool SameHandles(HANDLE A, HANDLE B) {
  FileIdentity AId, BId;
  // The 128-bit ids where the system has them for both, else the older ones.
  bool Long = IdentityOf(A, true, &AId) && IdentityOf(B, true, &BId);
  if (!Long && !(IdentityOf(A, false, &AId) && IdentityOf(B, false, &BId))) return false;
  return AId.Volume == BId.Volume && std::memcmp(AId.Id.Identifier, BId.Id.Identifier, sizeof AId.Id.Identifier) == 0;
}

bool IsConsole(HANDLE Handle) {
  DWORD Mode;
  return Handle != INVALID_HANDLE_VALUE && Handle != nullptr && GetConsoleMode(Handle, &Mode);
}

// The console's output code page before the run, restored at its end.
UINT SavedConsoleCodePage = 0;

void RestoreConsole() {
  if (SavedConsoleCodePage != 0) SetConsoleOutputCP(SavedConsoleCodePage);
}

}  // namespace

void PrepareProcess() {
  // A standard stream that the parent left without a handle gets the null
  // device, so that no file the program opens later takes its number.
  for (int Fd = 0; Fd <= 2; Fd++) {
    intptr_t Handle = _get_osfhandle(Fd);
    if (Handle != -1 && Handle != -2) continue;
    int Null = _open("NUL", Fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (Null < 0) _exit(1);
    if (Null != Fd) {
      if (_dup2(Null, Fd) != 0) _exit(1);
      _close(Null);
    }
  }
  // No message box for a drive without a medium: the open fails as usual.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Messages carry names in UTF-8, the programs' code page.
  if (IsConsole(reinterpret_cast<HANDLE>(_get_osfhandle(1)))) {
    UINT Before = GetConsoleOutputCP();
    if (Before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      SavedConsoleCodePage = Before;
      atexit(RestoreConsole);
    }
  }
}

// The C library of Windows words some reasons differently (and the rest
// the same): these are the words the programs use everywhere.
const char* ErrorText(int Error) {
  switch (Error) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EIO: return "Input/output error";
    case ENXIO: return "No such device or address";
    case EBADF: return "Bad file descriptor";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EBUSY: return "Device or resource busy";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case EMFILE: return "Too many open files";
    case EFBIG: return "File too large";
    case ENOSPC: return "No space left on device";
    case ESPIPE: return "Illegal seek";
    case EROFS: return "Read-only file system";
    case EPIPE: return "Broken pipe";
    case ENAMETOOLONG: return "File name too long";
    default: return strerror(Error);
  }
}

// ---- files ------------------------------------------------------------------

FileKind KindOfName(const char* Name) {
  std::wstring Path = Wide(Name);
  if (Path.empty()) return FileKind::Missing;
  if (NamesAPipe(Path)) return FileKind::Other;
  HANDLE Handle = OpenToInspect(Path);
  if (Handle == INVALID_HANDLE_VALUE) {
    // A file that another program holds without sharing is still a file.
    if (GetLastError() != ERROR_SHARING_VIOLATION) return FileKind::Missing;
    DWORD Attributes = GetFileAttributesW(Path.c_str());
    if (Attributes == INVALID_FILE_ATTRIBUTES) return FileKind::Missing;
    return (Attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::Regular;
  }
  FileKind Kind = KindOfHandle(Handle);
  CloseHandle(Handle);
  return Kind;
}

FileKind KindOfFile(std::FILE* File) { return KindOfHandle(HandleOf(File)); }

std::FILE* OpenFile(const char* Name, const char* Mode) {
  std::FILE* File = fopen(Name, Mode);
  if (File != nullptr || errno != EACCES || std::strcmp(Mode, "rb") != 0) return File;
  std::wstring Path = Wide(Name);
  HANDLE Handle = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) {
    errno = EACCES;
    return nullptr;
  }
  if (KindOfHandle(Handle) == FileKind::Directory) {
    int Fd = _open_osfhandle(reinterpret_cast<intptr_t>(Handle), _O_RDONLY | _O_BINARY);
    if (Fd >= 0) {
      File = _fdopen(Fd, "rb");
      if (File != nullptr) return File;
      _close(Fd);
      Handle = INVALID_HANDLE_VALUE;
    }
  }
  if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
  errno = EACCES;
  return nullptr;
}

std::int64_t FileLength(std::FILE* File) {
  HANDLE Handle = HandleOf(File);
  LARGE_INTEGER Size;
  switch (KindOfHandle(Handle)) {
    case FileKind::Regular:
      if (!GetFileSizeEx(Handle, &Size)) return FailWithLastError(), -1;
      return Size.QuadPart;
    case FileKind::BlockDevice: {
      GET_LENGTH_INFORMATION Info;
      DWORD Returned;
      if (!DeviceIoControl(Handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &Info, sizeof Info, &Returned, nullptr))
        return FailWithLastError(), -1;
      return Info.Length.QuadPart;
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

bool SameFile(std::FILE* A, std::FILE* B) { return SameHandles(HandleOf(A), HandleOf(B)); }

bool NameIsFile(const char* Name, std::FILE* File) {
  std::wstring Path = Wide(Name);
  if (Path.empty() || NamesAPipe(Path)) return false;
  HANDLE Handle = OpenToInspect(Path);
  if (Handle == INVALID_HANDLE_VALUE) return false;
  bool Same = SameHandles(Handle, HandleOf(File));
  CloseHandle(Handle);
  return Same;
}

namespace {

// A read or write at an offset also moves the file pointer of a handle
// opened for synchronous use, as the C library opens them. The pointer is
// put back afterwards, so the stream stays where it was; the lock keeps two
// threads working on one handle from putting back each other's pointer.
// The system serializes the transfers on one such handle anyway; handles
// that share a lock here only wait for each other's bookkeeping.
SRWLOCK PointerLocks[64] = {};

struct PointerKept {
  HANDLE Handle;
  SRWLOCK* Lock;
  LARGE_INTEGER Saved{};
  bool Known;
  explicit PointerKept(HANDLE H)
      : Handle(H), Lock(&PointerLocks[(reinterpret_cast<std::uintptr_t>(H) >> 2) % 64]) {
    AcquireSRWLockExclusive(Lock);
    LARGE_INTEGER Zero{};
    Known = SetFilePointerEx(Handle, Zero, &Saved, FILE_CURRENT);
  }
  ~PointerKept() {
    if (Known) SetFilePointerEx(Handle, Saved, nullptr, FILE_BEGIN);
    ReleaseSRWLockExclusive(Lock);
  }
};

OVERLAPPED At(std::int64_t Offset) {
  OVERLAPPED Position{};
  Position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(Offset));
  Position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(Offset) >> 32);
  return Position;
}

// One transfer takes at most this much, DWORD being the system's count.
constexpr std::size_t MaxTransfer = std::size_t{1} << 30;

}  // namespace

std::int64_t ReadAt(std::FILE* File, void* Buffer, std::size_t Count, std::int64_t Offset) {
  HANDLE Handle = HandleOf(File);
  PointerKept Kept(Handle);
  std::size_t Done = 0;
  while (Done < Count) {
    DWORD Wanted = static_cast<DWORD>(std::min(Count - Done, MaxTransfer));
    OVERLAPPED Position = At(Offset + static_cast<std::int64_t>(Done));
    DWORD Got = 0;
    if (!ReadFile(Handle, static_cast<char*>(Buffer) + Done, Wanted, &Got, &Position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return FailWithLastError(), -1;
    }
    if (Got == 0) break;
    Done += Got;
  }
  return static_cast<std::int64_t>(Done);
}

// Writes all Count bytes at Offset, or at the handle's own position when
// Offset is negative.
static bool WriteAll(HANDLE Handle, const void* Bytes, std::size_t Count, std::int64_t Offset) {
  std::size_t Done = 0;
  while (Done < Count) {
    DWORD Wanted = static_cast<DWORD>(std::min(Count - Done, MaxTransfer));
    OVERLAPPED Position = At(Offset + static_cast<std::int64_t>(Done));
    DWORD Put = 0;
    if (!WriteFile(Handle, static_cast<const char*>(Bytes) + Done, Wanted, &Put, Offset < 0 ? nullptr : &Position))
      return FailWithLastError();
    if (Put == 0) {
      errno = ENOSPC;
      return false;
    }
    Done += Put;
  }
  return true;
}

bool WriteAt(std::FILE* File, const void* Bytes, std::size_t Count, std::int64_t Offset) {
  HANDLE Handle = HandleOf(File);
  PointerKept Kept(Handle);
  return WriteAll(Handle, Bytes, Count, Offset);
}

// The system reads ahead on its own when reads follow each other; a hint
// can only be given when a file is opened, and the C library opens them.
void HintSequential(std::FILE*) {}

// ---- the output of Forgepatch -------------------------------------------------
//
// A new patch is written into a hidden file beside its final name, marked
// for deletion from the start, so that the system removes it when the
// process ends in any way, killed included. Once it is complete, the mark is
// taken off and the file renamed over the final name. A patch written
// through (see platform.h) is marked the same way when it is a regular file.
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
std::wstring GivenName;         // the name on the command line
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

bool CreateOutput(const char* Name) {
  GivenName = Wide(Name);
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
    ToStandardOutput = SameAsStandardOutput(Handle);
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

// Removes the file of the given name, if it is a regular one.
static void RemoveGivenName() {
  HANDLE Handle = OpenToInspect(GivenName);
  if (Handle == INVALID_HANDLE_VALUE) return;
  bool Regular = KindOfHandle(Handle) == FileKind::Regular;
  CloseHandle(Handle);
  if (Regular) DeleteFileW(GivenName.c_str());
}

bool FinishOutput(bool Keep) {
  OutputHeld Held;
  if (!Keep) {
    DiscardHeld();
    RemoveGivenName();
    return true;
  }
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
