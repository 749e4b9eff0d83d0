// SPDX-License-Identifier: MIT
// The calls in which macOS differs from Linux and the BSDs
// (posix_system.cpp). The rest of the POSIX layer holds on macOS as it is:
// off_t is 64 bits wide there always; openat, fstatat, unlinkat,
// fdopendir, O_CLOEXEC, O_DIRECTORY and O_NOFOLLOW are all there (since
// 10.10, a symbolic link met with O_NOFOLLOW fails with ELOOP, as on
// Linux); flock, pread, pwrite, realpath(Name, nullptr), rename and the
// signals behave as there. macOS has no unnamed files (O_TMPFILE) and no
// /proc: a patch is always written under its temporary name, the way Linux
// does it in a root without /proc. No other thread than the programs' own
// is started, and theirs keep their buffers out of the stack, so that
// macOS's smaller stacks of threads (512 KiB) are enough.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#if __has_include(<sys/disk.h>)
#include <sys/disk.h>
#else
// Apple's compilers have them in <sys/disk.h>; a cross toolchain's copy of
// the system's headers may lack that file.
#define DKIOCGETBLOCKSIZE _IOR('d', 24, uint32_t)
#define DKIOCGETBLOCKCOUNT _IOR('d', 25, uint64_t)
#endif

#include "files.h"
#include "posix_system.h"

// The messages speak the same words on every system. macOS's C library
// words a few reasons otherwise than Linux's ("Device not configured" for
// ENXIO): those take Linux's words here, as on Windows.
const char* ErrorText(int Error) {
  switch (Error) {
    case ENXIO: return "No such device or address";
    case EBUSY: return "Device or resource busy";
    case EXDEV: return "Invalid cross-device link";
    case ENODEV: return "No such device";
    case EDQUOT: return "Disk quota exceeded";
    case ESTALE: return "Stale file handle";
    case ETIMEDOUT: return "Connection timed out";
    default: return strerror(Error);
  }
}

// On macOS fsync hands the bytes to the drive, which may keep them in its
// cache and lose them in a power cut; F_FULLFSYNC also has the drive write
// its cache onto the medium. A file system that cannot do that (some
// network and FAT volumes) refuses it: fsync is then the best there is. A
// failure of the write itself is a failure.
bool SyncToDisc(int Fd) {
  if (fcntl(Fd, F_FULLFSYNC) == 0) return true;
  if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) return false;
  return fsync(Fd) == 0;
}

// macOS has no posix_fadvise. Its read-ahead already follows a file read
// in order, and F_RDAHEAD asks for it on this descriptor, as
// POSIX_FADV_SEQUENTIAL does. F_RDADVISE reads one given range ahead, once,
// which a read from start to end gains nothing from; F_NOCACHE keeps the
// bytes out of the cache, which would make the second read of a patch
// (the check, then the application) and a file read again go to the disc.
void AdviseSequential(int Fd) { fcntl(Fd, F_RDAHEAD, 1); }

// A disc's or a partition's device on macOS says 0 for the position of its
// end: its length is its count of blocks times their size. lseek is kept
// for a device that does not answer those (a disc image attached another
// way).
std::int64_t DeviceLength(int Fd) {
  uint64_t Blocks = 0;
  uint32_t BlockSize = 0;
  if (ioctl(Fd, DKIOCGETBLOCKCOUNT, &Blocks) == 0 && ioctl(Fd, DKIOCGETBLOCKSIZE, &BlockSize) == 0 &&
      BlockSize > 0 && Blocks <= static_cast<uint64_t>(INT64_MAX) / BlockSize)
    return static_cast<std::int64_t>(Blocks * BlockSize);
  off_t End = lseek(Fd, 0, SEEK_END);
  if (End < 0 || lseek(Fd, 0, SEEK_SET) < 0) return -1;
  return End;
}
