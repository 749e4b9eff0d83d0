// SPDX-License-Identifier: MIT
// The process, error texts and files on Linux, the BSDs and macOS.
#include <fcntl.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "posix_shared.h"
#include "posix_system.h"

void PrepareProcess() {
  for (int Fd = 0; Fd <= 2; Fd++) {
    if (fcntl(Fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is Fd itself, the ones below being open.
    if (open("/dev/null", Fd == 0 ? O_RDONLY : O_WRONLY) != Fd) _exit(1);
  }
  signal(SIGXFSZ, SIG_IGN);
}

// A terminal's window belongs to the shell that runs in it, which stays.
void HoldConsoleWindow(int) {}

unsigned ProcessorsAvailable() {
#ifdef __linux__
  cpu_set_t Allowed;
  CPU_ZERO(&Allowed);
  if (sched_getaffinity(0, sizeof Allowed, &Allowed) == 0 && CPU_COUNT(&Allowed) > 0)
    return static_cast<unsigned>(CPU_COUNT(&Allowed));
#endif
  long Online = sysconf(_SC_NPROCESSORS_ONLN);
  return Online > 0 ? static_cast<unsigned>(Online) : 1;
}

// ---- what a file is -----------------------------------------------------------

static FileKind KindOf(const struct stat& Info) {
  if (S_ISREG(Info.st_mode)) return FileKind::Regular;
  if (S_ISDIR(Info.st_mode)) return FileKind::Directory;
  if (S_ISBLK(Info.st_mode)) return FileKind::BlockDevice;
  return FileKind::Other;
}

FileKind KindOfName(const char* Name) {
  struct stat Info;
  return stat(Name, &Info) == 0 ? KindOf(Info) : FileKind::Missing;
}

FileKind KindOfFile(std::FILE* File) {
  struct stat Info;
  return fstat(fileno(File), &Info) == 0 ? KindOf(Info) : FileKind::Missing;
}

std::FILE* OpenFile(const char* Name, const char* Mode) { return fopen(Name, Mode); }

std::int64_t FileLength(std::FILE* File) {
  int Fd = fileno(File);
  struct stat Info;
  if (fstat(Fd, &Info) != 0) return -1;
  if (S_ISREG(Info.st_mode)) return Info.st_size;
  return DeviceLength(Fd);
}

bool SameFile(std::FILE* A, std::FILE* B) {
  struct stat AInfo, BInfo;
  return fstat(fileno(A), &AInfo) == 0 && fstat(fileno(B), &BInfo) == 0 && SameInode(AInfo, BInfo);
}

bool NameIsFile(const char* Name, std::FILE* File) {
  struct stat NameInfo, FileInfo;
  return stat(Name, &NameInfo) == 0 && fstat(fileno(File), &FileInfo) == 0 && SameInode(NameInfo, FileInfo);
}

// ---- positions, reads and writes --------------------------------------------

std::int64_t PositionOf(std::FILE* File) { return ftello(File); }

bool SeekTo(std::FILE* File, std::int64_t Position) {
  return fseeko(File, static_cast<off_t>(Position), SEEK_SET) == 0;
}

std::int64_t ReadAt(std::FILE* File, void* Buffer, std::size_t Count, std::int64_t Offset) {
  int Fd = fileno(File);
  std::size_t Done = 0;
  while (Done < Count) {
    ssize_t Got = pread(Fd, static_cast<char*>(Buffer) + Done, Count - Done, static_cast<off_t>(Offset + Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) return -1;
    if (Got == 0) break;
    Done += static_cast<std::size_t>(Got);
  }
  return static_cast<std::int64_t>(Done);
}

// A write that takes nothing counts as a full disk.
bool WriteAll(int Fd, const void* Bytes, std::size_t Count, std::int64_t Offset) {
  std::size_t Done = 0;
  while (Done < Count) {
    const char* From = static_cast<const char*>(Bytes) + Done;
    ssize_t Put = Offset < 0 ? write(Fd, From, Count - Done)
                             : pwrite(Fd, From, Count - Done, static_cast<off_t>(Offset + static_cast<std::int64_t>(Done)));
    if (Put < 0 && errno == EINTR) continue;
    if (Put < 0) return false;
    if (Put == 0) {
      errno = ENOSPC;
      return false;
    }
    Done += static_cast<std::size_t>(Put);
  }
  return true;
}

bool WriteAt(std::FILE* File, const void* Bytes, std::size_t Count, std::int64_t Offset) {
  return WriteAll(fileno(File), Bytes, Count, Offset);
}

void HintSequential(std::FILE* File) { AdviseSequential(fileno(File)); }

// flock first, as every system has it for whole files; a file system that
// refuses it (some network mounts) may still take a lock of the whole byte
// range. Neither is a reason to fail: without a lock the run is what it was
// before locks. On Linux flock and the byte-range locks are apart, so that
// another program's lock of the byte range never makes flock wait. The lock
// of the byte range is not waited for: any program may hold one for good.
bool LockForWriting(std::FILE* File) {
  int Fd = fileno(File);
  int Result;
  while ((Result = flock(Fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (Result == 0 || errno == ENOLCK) return true;
  struct flock Whole {};
  Whole.l_type = F_WRLCK;
  Whole.l_whence = SEEK_SET;
  while ((Result = fcntl(Fd, F_SETLK, &Whole)) != 0 && errno == EINTR) {
  }
  return Result == 0 || (errno != EAGAIN && errno != EACCES);
}
