// SPDX-License-Identifier: MIT
// Forgepatch's temporary files on Linux, the BSDs and macOS: their names,
// the lock that tells a live run's file from a leftover, and the sweep
// that removes leftovers.
#include "posix_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "posix_shared.h"

// The temporary files of the runs are named ".NAME.forgepatch-XXXXXXXX",
// NAME being the output's and XXXXXXXX eight hexadecimal digits, or
// ".forgepatch-XXXXXXXX" where the folder takes no name that long: hidden
// from a plain listing, and unlike any name that another program makes.
static constexpr char TemporaryMark[] = "forgepatch-";
static constexpr std::size_t MarkLength = sizeof TemporaryMark - 1;
static constexpr std::size_t DigitCount = 8;

static bool IsTemporaryName(const char* Name) {
  std::size_t Length = strlen(Name);
  std::size_t Tail = MarkLength + DigitCount;
  if (Length < 1 + Tail || Name[0] != '.') return false;
  std::size_t Mark = Length - Tail;
  if (strncmp(Name + Mark, TemporaryMark, MarkLength) != 0) return false;
  for (std::size_t i = Mark + MarkLength; i < Length; i++)
    if (!((Name[i] >= '0' && Name[i] <= '9') || (Name[i] >= 'a' && Name[i] <= 'f'))) return false;
  // Either the mark right after the leading dot, or a name of at least one
  // character between that dot and the dot before the mark.
  return Mark == 1 || (Mark >= 3 && Name[Mark - 1] == '.');
}

std::string TemporaryName(const std::string& FinalName, long FolderNameMax) {
  static unsigned Counter = 0;
  unsigned Mix = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)) ^
                 (++Counter * 40503u);
  char Suffix[MarkLength + DigitCount + 1];
  snprintf(Suffix, sizeof Suffix, "%s%08x", TemporaryMark, Mix);
  std::string Base = BaseOf(FinalName);
  std::size_t Long = 1 + Base.size() + 1 + MarkLength + DigitCount;
  bool Fits = !Base.empty() && (FolderNameMax < 0 || Long <= static_cast<std::size_t>(FolderNameMax));
  return FolderOf(FinalName) + (Fits ? "/." + Base + "." : "/.") + Suffix;
}

void HoldTemporary(int Fd) {
  while (flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// A temporary file of an earlier run, in the folder Dir, that no live run
// holds and that is this user's: removed. Anything else of that name (a
// folder, a link, a device, another user's file, a file whose name has
// meanwhile gone to another file) is left alone.
static void RemoveIfAbandoned(int Dir, const char* Name) {
  struct stat Named;
  if (fstatat(Dir, Name, &Named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(Named.st_mode) || Named.st_uid != geteuid())
    return;
  int Flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int Fd = openat(Dir, Name, O_RDONLY | Flags);
  if (Fd < 0 && errno == EACCES) Fd = openat(Dir, Name, O_WRONLY | Flags);
  if (Fd < 0) return;
  struct stat Opened, Now;
  if (fstat(Fd, &Opened) == 0 && SameInode(Opened, Named) && flock(Fd, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(Dir, Name, &Now, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(Now, Opened))
    unlinkat(Dir, Name, 0);
  close(Fd);
}

void RemoveAbandonedTemporaries(const std::string& Folder) {
  int Saved = errno;
  int Dir = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* Entries = Dir < 0 ? nullptr : fdopendir(Dir);
  if (Entries == nullptr) {
    if (Dir >= 0) close(Dir);
    errno = Saved;
    return;
  }
  while (const struct dirent* Entry = readdir(Entries))
    if (IsTemporaryName(Entry->d_name)) RemoveIfAbandoned(Dir, Entry->d_name);
  closedir(Entries);
  errno = Saved;
}
