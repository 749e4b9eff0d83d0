// SPDX-License-Identifier: MIT
// The calls in which macOS differs (darwin_system.cpp), as Linux and the
// BSDs have them.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "files.h"
#include "posix_system.h"

// The C library's words are those the programs' messages are written in.
const char* ErrorText(int Error) { return strerror(Error); }

// On Linux fsync also has the drive write its cache onto the medium.
bool SyncToDisc(int Fd) { return fsync(Fd) == 0; }

void AdviseSequential(int Fd) {
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)Fd;
#endif
}

// A device tells its length by the position of its end.
std::int64_t DeviceLength(int Fd) {
  off_t End = lseek(Fd, 0, SEEK_END);
  if (End < 0 || lseek(Fd, 0, SEEK_SET) < 0) return -1;
  return End;
}
