// SPDX-License-Identifier: MIT
// The process, error texts and files on Windows (built with MinGW-w64).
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
#include <string>

#include "files.h"
#include "windows_shared.h"

namespace {

HANDLE HandleOf(std::FILE* File) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(File))); }

bool IsSeparator(wchar_t C) { return C == L'\\' || C == L'/'; }

bool HasOverlongPart(const std::wstring& Path) {
  std::size_t Length = 0;
  for (wchar_t C : Path) {
    Length = IsSeparator(C) ? 0 : Length + 1;
    if (Length > MaxNameLength) return true;
  }
  return false;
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

// The console's output code page before the run, restored at its end.
UINT SavedConsoleCodePage = 0;

}  // namespace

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

std::size_t BaseStart(const std::wstring& Path) {
  std::size_t Separator = Path.find_last_of(L"\\/");
  if (Separator != std::wstring::npos) return Separator + 1;
  return Path.size() >= 2 && Path[1] == L':' ? 2 : 0;
}

void FailOpening(const std::wstring& Path) {
  errno = HasOverlongPart(Path) ? ENAMETOOLONG : ErrnoOf(GetLastError());
}

HANDLE OpenToInspect(const std::wstring& Path) {
  return CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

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

bool EndsTheProcess(DWORD Event) {
  switch (Event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return true;
    default:
      return false;
  }
}

void RestoreConsole() {
  if (SavedConsoleCodePage != 0) SetConsoleOutputCP(SavedConsoleCodePage);
}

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
  NoteHowStarted();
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

unsigned ProcessorsAvailable() {
  DWORD Count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return Count > 0 ? static_cast<unsigned>(Count) : 1;
}

// ---- what a file is -----------------------------------------------------------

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

// ---- positions, reads and writes --------------------------------------------

std::int64_t PositionOf(std::FILE* File) { return ftello(File); }

bool SeekTo(std::FILE* File, std::int64_t Position) {
  return fseeko(File, static_cast<off_t>(Position), SEEK_SET) == 0;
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

bool WriteAll(HANDLE Handle, const void* Bytes, std::size_t Count, std::int64_t Offset) {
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

// A lock of every byte a file can have, held by the handle until it is
// closed; the lock does not keep this process's own writes out.
bool LockForWriting(std::FILE* File) {
  OVERLAPPED From{};
  LockFileEx(HandleOf(File), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &From);
  return true;
}
