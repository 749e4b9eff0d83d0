// SPDX-License-Identifier: MIT
/* A library for LD_PRELOAD that makes chosen calls on a chosen file fail, so
 * that the tests can show how the programs meet faults that a real system
 * gives rarely and at random: a read error in the middle of a file, a close
 * that reports a lost write, a standard output that cannot be written.
 *
 * Everything is set by environment variables, read at the first call:
 *
 *   FAULTINJECT_PATH     glob (fnmatch) that the file's absolute path must
 *                        match; the path is looked up in /proc/self/fd at the
 *                        time of the call, so the file may have any name,
 *                        a temporary one included
 *   FAULTINJECT_CALL     read | write | close | fsync | flock | fchmod:
 *                        which calls fail
 *                          read:  read, pread, pread64, readv, preadv,
 *                                 preadv64, fread, fread_unlocked and their
 *                                 _chk forms
 *                          write: write, pwrite, pwrite64, writev, pwritev,
 *                                 pwritev64, fwrite, fwrite_unlocked
 *                          close: close, fclose (the file is closed all the
 *                                 same, as Linux does on a failing close)
 *                          fsync: fsync, fdatasync (nothing is synced)
 *                          flock: flock (no lock is taken)
 *                          fchmod: fchmod (the mode stays)
 *   FAULTINJECT_ERRNO    the error number the failing calls give (EIO if unset)
 *   FAULTINJECT_SKIP     how many matching calls succeed before the failures
 *                        begin; every matching call after them fails
 *   FAULTINJECT_COUNT    if set, only that many calls fail after the skipped
 *                        ones, and the later ones succeed again: a disk that
 *                        is full for a moment, until another program frees
 *                        some room
 *   FAULTINJECT_WRITTEN  if 1, only files that this process has written to
 *                        match: the close of a file that was only tested
 *                        by opening it stays good
 *   FAULTINJECT_LOG      a file that gets one line per failure made, so that
 *                        a test can tell "the program ignored the fault"
 *                        from "the fault never happened"
 *
 *   FAULTINJECT_STDOUT   full | hangup: when the library is loaded, standard
 *                        output is replaced by /dev/full (every write fails
 *                        with ENOSPC) or by a terminal whose other side is
 *                        closed (every write fails with EIO). Independent of
 *                        the variables above.
 *
 * More faults, each independent of FAULTINJECT_CALL (see the block "more
 * faults" below):
 *
 *   FAULTINJECT_SHORT       N: every write, pwrite or pwrite64 to a file that
 *                           matches FAULTINJECT_PATH writes at most N bytes
 *                           and says so, as a write that a file-size limit or
 *                           a nearly full disk cuts short does
 *   FAULTINJECT_NO_TMPFILE  1: an open with O_TMPFILE fails with EOPNOTSUPP,
 *                           as on a file system without unnamed files
 *   FAULTINJECT_TAKEN       N: the first N opens with O_CREAT | O_EXCL fail
 *                           with EEXIST, as if another file had the name
 *   FAULTINJECT_NOISE       1: before each write to another descriptor, a line
 *                           goes to descriptor 2, as a library's warning
 *                           would: whatever file is descriptor 2 takes it;
 *                           and the log names descriptor 2's file whenever
 *                           that is not the null device
 *   FAULTINJECT_SHORT_READ  N: every read, pread or pread64 of a file that
 *                           matches FAULTINJECT_PATH gives at most N bytes,
 *                           as FUSE and network file systems may in the
 *                           middle of a file (the stdio reads are left
 *                           whole: the C library's own loop meets such reads
 *                           below them)
 *   FAULTINJECT_ALTER_AT    K: from the second read on that covers byte K of a
 *                           file matching FAULTINJECT_PATH (read, pread,
 *                           fread), that byte reads as FAULTINJECT_ALTER_TO
 *                           (a number), or, with FAULTINJECT_ALTER_FAIL=1,
 *                           the read fails with EIO: the file changed, or
 *                           became unreadable, after it was read once.
 *                           Up to four bytes, as K1,K2,... with the values
 *                           V1,V2,... in FAULTINJECT_ALTER_TO
 *   FAULTINJECT_THREADS     N: the first N pthread_create calls start their
 *                           thread, every later one fails with EAGAIN, as
 *                           under a limit on processes (0: none starts);
 *                           the log gets "thread-started" or
 *                           "thread-refused" for each
 *
 * With FAULTINJECT_CALL=read, FAULTINJECT_SHORT_READ=N also shapes the
 * failing freads: each first gives up to N bytes and then reports the error,
 * as the C library's loop does when a read fails after a short one.
 *
 * Stops, so that a test acts at a chosen point of a run however busy the
 * machine is (see the block "stops" below): the process stops itself with
 * SIGSTOP, once, and goes on where it stopped when the test sends SIGCONT.
 * The test sees the stop with waitpid(pid, &status, WUNTRACED).
 *
 *   FAULTINJECT_STOP_AT     K: at the second read that covers byte K of a
 *                           file matching FAULTINJECT_PATH (read, pread,
 *                           fread, counted as FAULTINJECT_ALTER_AT counts),
 *                           after the read has returned and before the
 *                           program sees its bytes: what the test then
 *                           changes in the file, later reads see
 *   FAULTINJECT_STOP_PASS   1: at the first such read instead (a program
 *                           that reads its files once)
 *   FAULTINJECT_STOP_CALL   fsync: when the process enters its first fsync
 *                           or fdatasync of a file matching FAULTINJECT_PATH,
 *                           before anything is synced
 *
 * Linux only: it needs /proc/self/fd, and for the stdio functions glibc's
 * stream error flag.
 */
#undef _FILE_OFFSET_BITS /* both the 32-bit and the 64-bit names are defined here */
#undef _TIME_BITS
#undef _FORTIFY_SOURCE /* the _chk forms are defined here, not inlined */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Defined here as functions; the C library may offer them as macros too. */
#undef fread_unlocked
#undef fwrite_unlocked

#ifndef _IO_ERR_SEEN
#define _IO_ERR_SEEN 0x0020 /* glibc's flag behind ferror */
#endif

enum CallClass { NoCall, ReadCalls, WriteCalls, CloseCalls, SyncCalls, LockCalls, ModeCalls };

static int Configured;
static const char* PathPattern;
static enum CallClass FailingCalls = NoCall;
static int FailWith = EIO;
static long SkipCalls;
static long FailingCount = -1; /* -1: every call after the skipped ones */
static int OnlyWritten;
static const char* LogName;
static long MatchingCalls; /* updated atomically: the programs may read from threads */

/* One flag per descriptor: written to since it was opened. */
enum { TrackedDescriptors = 4096 };
static unsigned char Written[TrackedDescriptors];

static void Configure(void) {
  if (__atomic_load_n(&Configured, __ATOMIC_ACQUIRE)) return;
  const char* Call = getenv("FAULTINJECT_CALL");
  PathPattern = getenv("FAULTINJECT_PATH");
  if (Call != NULL && PathPattern != NULL) {
    if (strcmp(Call, "read") == 0) FailingCalls = ReadCalls;
    if (strcmp(Call, "write") == 0) FailingCalls = WriteCalls;
    if (strcmp(Call, "close") == 0) FailingCalls = CloseCalls;
    if (strcmp(Call, "fsync") == 0) FailingCalls = SyncCalls;
    if (strcmp(Call, "flock") == 0) FailingCalls = LockCalls;
    if (strcmp(Call, "fchmod") == 0) FailingCalls = ModeCalls;
  }
  const char* Value;
  if ((Value = getenv("FAULTINJECT_ERRNO")) != NULL) FailWith = atoi(Value);
  if ((Value = getenv("FAULTINJECT_SKIP")) != NULL) SkipCalls = atol(Value);
  if ((Value = getenv("FAULTINJECT_COUNT")) != NULL) FailingCount = atol(Value);
  if ((Value = getenv("FAULTINJECT_WRITTEN")) != NULL) OnlyWritten = strcmp(Value, "1") == 0;
  LogName = getenv("FAULTINJECT_LOG");
  __atomic_store_n(&Configured, 1, __ATOMIC_RELEASE);
}

/* The path of an open descriptor, as the kernel names it. */
static int PathOf(int Fd, char* Path, size_t Size) {
  char Link[64];
  snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
  ssize_t Length = syscall(SYS_readlinkat, AT_FDCWD, Link, Path, Size - 1);
  if (Length < 0) return 0;
  Path[Length] = 0;
  return 1;
}

static void Log(const char* Call, const char* Path) {
  if (LogName == NULL) return;
  int Fd = (int)syscall(SYS_openat, AT_FDCWD, LogName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Fd < 0) return;
  char Line[4200];
  int Length = snprintf(Line, sizeof Line, "%s %s\n", Call, Path);
  if (Length > (int)sizeof Line - 1) Length = (int)sizeof Line - 1;
  if (syscall(SYS_write, Fd, Line, (size_t)Length) < 0) { /* nothing to do about it */ }
  syscall(SYS_close, Fd);
}

/* Whether this call on Fd is to fail; sets errno when it is. */
static int ShouldFail(enum CallClass Class, const char* Call, int Fd) {
  int Saved = errno;
  Configure();
  errno = Saved;
  if (Class != FailingCalls || Fd < 0) return 0;
  if (OnlyWritten && (Fd >= TrackedDescriptors || !__atomic_load_n(&Written[Fd], __ATOMIC_RELAXED)))
    return 0;
  char Path[4096];
  if (!PathOf(Fd, Path, sizeof Path) || fnmatch(PathPattern, Path, 0) != 0) {
    errno = Saved;
    return 0;
  }
  long Before = __atomic_fetch_add(&MatchingCalls, 1, __ATOMIC_RELAXED);
  if (Before < SkipCalls || (FailingCount >= 0 && Before >= SkipCalls + FailingCount)) {
    errno = Saved;
    return 0;
  }
  Log(Call, Path);
  errno = FailWith;
  return 1;
}

static void MarkWritten(int Fd, int Yes) {
  if (Fd >= 0 && Fd < TrackedDescriptors) __atomic_store_n(&Written[Fd], (unsigned char)Yes, __ATOMIC_RELAXED);
}

/* The next definition of Name after this library: the C library's, or a
 * sanitizer's interceptor in front of it. */
#define NEXT(Type, Name)                                      \
  static Type Real_##Name;                                    \
  if (Real_##Name == NULL) {                                  \
    void* Symbol = dlsym(RTLD_NEXT, #Name);                   \
    memcpy(&Real_##Name, &Symbol, sizeof Real_##Name);        \
  }

static int FileNumber(FILE* Stream) { return Stream == NULL ? -1 : fileno(Stream); }

static size_t FailStream(FILE* Stream) {
#ifdef __GLIBC__
  Stream->_flags |= _IO_ERR_SEEN;
#endif
  return 0;
}

/* ---- more faults --------------------------------------------------------- */

static int MoreConfigured;
static long ShortWrites;   /* 0: writes are whole */
static int NoTmpfile;
static long TakenNames;    /* updated atomically */
static int Noise;
enum { MostAltered = 4 };
static long long AlterAt[MostAltered] = {-1, -1, -1, -1};
static int AlterTo[MostAltered];
static int AlterFail;
static long AlterCovers[MostAltered]; /* reads so far that covered byte AlterAt[i]; updated atomically */
static long ShortReads;    /* 0: reads are whole */

static void ConfigureMore(void) {
  if (__atomic_load_n(&MoreConfigured, __ATOMIC_ACQUIRE)) return;
  int Saved = errno;
  Configure();
  const char* Value;
  if ((Value = getenv("FAULTINJECT_SHORT")) != NULL) ShortWrites = atol(Value);
  if ((Value = getenv("FAULTINJECT_NO_TMPFILE")) != NULL) NoTmpfile = strcmp(Value, "1") == 0;
  if ((Value = getenv("FAULTINJECT_TAKEN")) != NULL) TakenNames = atol(Value);
  if ((Value = getenv("FAULTINJECT_NOISE")) != NULL) Noise = strcmp(Value, "1") == 0;
  if ((Value = getenv("FAULTINJECT_ALTER_AT")) != NULL) {
    char* Next = (char*)Value;
    for (int i = 0; i < MostAltered && *Next != 0; i++) {
      AlterAt[i] = strtoll(Next, &Next, 10);
      if (*Next == ',') Next++;
    }
  }
  if ((Value = getenv("FAULTINJECT_ALTER_TO")) != NULL) {
    char* Next = (char*)Value;
    for (int i = 0; i < MostAltered && *Next != 0; i++) {
      AlterTo[i] = (int)strtol(Next, &Next, 10);
      if (*Next == ',') Next++;
    }
  }
  if ((Value = getenv("FAULTINJECT_SHORT_READ")) != NULL) ShortReads = atol(Value);
  if ((Value = getenv("FAULTINJECT_ALTER_FAIL")) != NULL) AlterFail = strcmp(Value, "1") == 0;
  __atomic_store_n(&MoreConfigured, 1, __ATOMIC_RELEASE);
  errno = Saved;
}

/* Whether Fd is a file that FAULTINJECT_PATH names; the path into Path. */
static int Matches(int Fd, char* Path, size_t Size) {
  int Saved = errno;
  int Yes = PathPattern != NULL && Fd >= 0 && PathOf(Fd, Path, Size) && fnmatch(PathPattern, Path, 0) == 0;
  errno = Saved;
  return Yes;
}

/* How much of a write of Count bytes to Fd is done; noise first. */
static size_t BeforeWrite(int Fd, size_t Count) {
  ConfigureMore();
  if (Noise && Fd != 2) {
    static const char Line[] = "faultinject: noise on descriptor 2\n";
    int Saved = errno;
    char Path[4096];
    if (PathOf(2, Path, sizeof Path) && strcmp(Path, "/dev/null") != 0) Log("descriptor-2", Path);
    if (syscall(SYS_write, 2, Line, sizeof Line - 1) < 0) { /* descriptor 2 may be closed: nothing to do */ }
    errno = Saved;
  }
  if (ShortWrites <= 0 || Count <= (size_t)ShortWrites) return Count;
  char Path[4096];
  if (!Matches(Fd, Path, sizeof Path)) return Count;
  Log("short-write", Path);
  return (size_t)ShortWrites;
}

static int AlterWatched(int Fd) {
  ConfigureMore();
  char Path[4096];
  return AlterAt[0] >= 0 && Matches(Fd, Path, sizeof Path);
}

/* How much of a read of Count bytes from Fd is asked of the system. */
static size_t ReadLength(int Fd, size_t Count) {
  ConfigureMore();
  if (ShortReads <= 0 || Count <= (size_t)ShortReads) return Count;
  char Path[4096];
  if (!Matches(Fd, Path, sizeof Path)) return Count;
  Log("short-read", Path);
  return (size_t)ShortReads;
}

/* After a read of Got bytes at file offset At into Buffer: alters the
 * watched byte, or tells that the read is to fail (errno set). */
static int AfterRead(int Fd, void* Buffer, long long At, ssize_t Got) {
  for (int i = 0; i < MostAltered && AlterAt[i] >= 0; i++) {
    if (Got <= 0 || AlterAt[i] < At || AlterAt[i] >= At + Got) continue;
    if (__atomic_fetch_add(&AlterCovers[i], 1, __ATOMIC_RELAXED) < 1) continue;
    char Path[4096];
    if (!PathOf(Fd, Path, sizeof Path)) Path[0] = 0;
    if (AlterFail) {
      Log("read-after-check", Path);
      errno = EIO;
      return 1;
    }
    Log("altered", Path);
    ((unsigned char*)Buffer)[AlterAt[i] - At] = (unsigned char)AlterTo[i];
  }
  return 0;
}

/* ---- stops ------------------------------------------------------------- */

static int StopsConfigured;
static long long StopAt = -1;   /* the byte whose read stops the process; -1: none */
static long StopPass = 2;       /* at the read that covers it for the StopPass-th time */
static long StopCovers;         /* reads so far that covered it; updated atomically */
static int StopAtSyncs;         /* 1: the first fsync or fdatasync of a matching file stops it */
static int SyncStopped;         /* updated atomically */

static void ConfigureStops(void) {
  if (__atomic_load_n(&StopsConfigured, __ATOMIC_ACQUIRE)) return;
  int Saved = errno;
  Configure();
  const char* Value;
  if ((Value = getenv("FAULTINJECT_STOP_AT")) != NULL) StopAt = strtoll(Value, NULL, 10);
  if ((Value = getenv("FAULTINJECT_STOP_PASS")) != NULL) StopPass = atol(Value);
  if ((Value = getenv("FAULTINJECT_STOP_CALL")) != NULL) StopAtSyncs = strcmp(Value, "fsync") == 0;
  __atomic_store_n(&StopsConfigured, 1, __ATOMIC_RELEASE);
  errno = Saved;
}

/* SIGSTOP to the whole process: every thread stops, not only the caller. */
static void StopHere(const char* Why, const char* Path) {
  int Saved = errno;
  Log(Why, Path);
  kill(getpid(), SIGSTOP);
  errno = Saved;
}

static int StopWatched(int Fd) {
  ConfigureStops();
  char Path[4096];
  return StopAt >= 0 && Matches(Fd, Path, sizeof Path);
}

/* After a read of Got bytes at file offset At of Fd (-1: not watched). */
static void StopAfterRead(int Fd, long long At, ssize_t Got) {
  ConfigureStops();
  if (StopAt < 0 || At < 0 || Got <= 0 || StopAt < At || StopAt >= At + Got) return;
  char Path[4096];
  if (!Matches(Fd, Path, sizeof Path)) return;
  if (__atomic_add_fetch(&StopCovers, 1, __ATOMIC_RELAXED) != StopPass) return;
  StopHere("stopped-at-read", Path);
}

static void StopAtSync(int Fd) {
  ConfigureStops();
  char Path[4096];
  if (!StopAtSyncs || !Matches(Fd, Path, sizeof Path)) return;
  if (__atomic_exchange_n(&SyncStopped, 1, __ATOMIC_RELAXED)) return;
  StopHere("stopped-at-fsync", Path);
}

/* An open that the settings refuse; errno set. */
static int RefusedOpen(const char* Name, int Flags) {
  ConfigureMore();
#ifdef O_TMPFILE
  if (NoTmpfile && (Flags & O_TMPFILE) == O_TMPFILE) {
    Log("no-tmpfile", Name);
    errno = EOPNOTSUPP;
    return 1;
  }
#endif
  if ((Flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) &&
      __atomic_fetch_sub(&TakenNames, 1, __ATOMIC_RELAXED) > 0) {
    Log("taken", Name);
    errno = EEXIST;
    return 1;
  }
  return 0;
}

/* O_TMPFILE includes O_DIRECTORY: a mode comes with it as with O_CREAT. */
#ifdef O_TMPFILE
#define TAKES_MODE(Flags) (((Flags) & O_CREAT) != 0 || ((Flags) & O_TMPFILE) == O_TMPFILE)
#else
#define TAKES_MODE(Flags) (((Flags) & O_CREAT) != 0)
#endif

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenatFn)(int, const char*, int, ...);

#define OPEN_MODE(Flags, Mode)       \
  mode_t Mode = 0;                   \
  if (TAKES_MODE(Flags)) {           \
    va_list Rest;                    \
    va_start(Rest, Flags);           \
    Mode = (mode_t)va_arg(Rest, int); \
    va_end(Rest);                    \
  }

int open(const char* Name, int Flags, ...) {
  NEXT(OpenFn, open);
  OPEN_MODE(Flags, Mode);
  if (RefusedOpen(Name, Flags)) return -1;
  return Real_open(Name, Flags, Mode);
}

int open64(const char* Name, int Flags, ...) {
  NEXT(OpenFn, open64);
  OPEN_MODE(Flags, Mode);
  if (RefusedOpen(Name, Flags)) return -1;
  return Real_open64(Name, Flags, Mode);
}

int openat(int Folder, const char* Name, int Flags, ...) {
  NEXT(OpenatFn, openat);
  OPEN_MODE(Flags, Mode);
  if (RefusedOpen(Name, Flags)) return -1;
  return Real_openat(Folder, Name, Flags, Mode);
}

int openat64(int Folder, const char* Name, int Flags, ...) {
  NEXT(OpenatFn, openat64);
  OPEN_MODE(Flags, Mode);
  if (RefusedOpen(Name, Flags)) return -1;
  return Real_openat64(Folder, Name, Flags, Mode);
}

/* ---- reads ------------------------------------------------------------- */

typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*Pread64Fn)(int, void*, size_t, off64_t);
typedef ssize_t (*ReadvFn)(int, const struct iovec*, int);
typedef ssize_t (*PreadvFn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*Preadv64Fn)(int, const struct iovec*, int, off64_t);
typedef size_t (*FreadFn)(void*, size_t, size_t, FILE*);
typedef ssize_t (*ReadChkFn)(int, void*, size_t, size_t);
typedef ssize_t (*PreadChkFn)(int, void*, size_t, off_t, size_t);
typedef ssize_t (*Pread64ChkFn)(int, void*, size_t, off64_t, size_t);
typedef size_t (*FreadChkFn)(void*, size_t, size_t, size_t, FILE*);

ssize_t read(int Fd, void* Buffer, size_t Count) {
  NEXT(ReadFn, read);
  if (ShouldFail(ReadCalls, "read", Fd)) return -1;
  off64_t At = AlterWatched(Fd) ? lseek64(Fd, 0, SEEK_CUR) : -1;
  ssize_t Got = Real_read(Fd, Buffer, ReadLength(Fd, Count));
  if (At >= 0 && AfterRead(Fd, Buffer, At, Got)) return -1;
  if (At < 0 && Got > 0 && StopWatched(Fd)) At = lseek64(Fd, 0, SEEK_CUR) - Got;
  StopAfterRead(Fd, At, Got);
  return Got;
}

ssize_t pread(int Fd, void* Buffer, size_t Count, off_t Offset) {
  NEXT(PreadFn, pread);
  if (ShouldFail(ReadCalls, "pread", Fd)) return -1;
  ssize_t Got = Real_pread(Fd, Buffer, ReadLength(Fd, Count), Offset);
  if (AlterWatched(Fd) && AfterRead(Fd, Buffer, Offset, Got)) return -1;
  StopAfterRead(Fd, Offset, Got);
  return Got;
}

ssize_t pread64(int Fd, void* Buffer, size_t Count, off64_t Offset) {
  NEXT(Pread64Fn, pread64);
  if (ShouldFail(ReadCalls, "pread64", Fd)) return -1;
  ssize_t Got = Real_pread64(Fd, Buffer, ReadLength(Fd, Count), Offset);
  if (AlterWatched(Fd) && AfterRead(Fd, Buffer, Offset, Got)) return -1;
  StopAfterRead(Fd, Offset, Got);
  return Got;
}

ssize_t readv(int Fd, const struct iovec* Parts, int Count) {
  NEXT(ReadvFn, readv);
  if (ShouldFail(ReadCalls, "readv", Fd)) return -1;
  return Real_readv(Fd, Parts, Count);
}

ssize_t preadv(int Fd, const struct iovec* Parts, int Count, off_t Offset) {
  NEXT(PreadvFn, preadv);
  if (ShouldFail(ReadCalls, "preadv", Fd)) return -1;
  return Real_preadv(Fd, Parts, Count, Offset);
}

ssize_t preadv64(int Fd, const struct iovec* Parts, int Count, off64_t Offset) {
  NEXT(Preadv64Fn, preadv64);
  if (ShouldFail(ReadCalls, "preadv64", Fd)) return -1;
  return Real_preadv64(Fd, Parts, Count, Offset);
}

ssize_t __read_chk(int Fd, void* Buffer, size_t Count, size_t Room) {
  NEXT(ReadChkFn, __read_chk);
  if (ShouldFail(ReadCalls, "read", Fd)) return -1;
  return Real___read_chk(Fd, Buffer, Count, Room);
}

ssize_t __pread_chk(int Fd, void* Buffer, size_t Count, off_t Offset, size_t Room) {
  NEXT(PreadChkFn, __pread_chk);
  if (ShouldFail(ReadCalls, "pread", Fd)) return -1;
  return Real___pread_chk(Fd, Buffer, Count, Offset, Room);
}

ssize_t __pread64_chk(int Fd, void* Buffer, size_t Count, off64_t Offset, size_t Room) {
  NEXT(Pread64ChkFn, __pread64_chk);
  if (ShouldFail(ReadCalls, "pread64", Fd)) return -1;
  return Real___pread64_chk(Fd, Buffer, Count, Offset, Room);
}

/* The whole items of the first FAULTINJECT_SHORT_READ bytes of a failing
 * fread, read for real before it reports its error (with the flag set
 * after them); none without that setting. */
static size_t ShortBeforeFailing(FreadFn Real, void* Buffer, size_t Size, size_t Count, FILE* Stream) {
  ConfigureMore();
  if (ShortReads <= 0 || Size == 0) return 0;
  size_t Items = (size_t)ShortReads / Size < Count ? (size_t)ShortReads / Size : Count;
  if (Items == 0) return 0;
  int Saved = errno;
  size_t Got = Real(Buffer, Size, Items, Stream);
  FailStream(Stream);
  errno = Saved;
  return Got;
}

/* The stdio reads go to the kernel through the C library's internal calls,
 * which no preloaded library sees: they fail here, as a failing read(2)
 * inside them would make them fail, with the stream's error flag set. */
size_t fread(void* Buffer, size_t Size, size_t Count, FILE* Stream) {
  NEXT(FreadFn, fread);
  if (ShouldFail(ReadCalls, "fread", FileNumber(Stream)))
    return FailStream(Stream) + ShortBeforeFailing(Real_fread, Buffer, Size, Count, Stream);
  off64_t At = AlterWatched(FileNumber(Stream)) ? ftello64(Stream) : -1;
  if (At < 0 && StopWatched(FileNumber(Stream))) At = ftello64(Stream);
  size_t Got = Real_fread(Buffer, Size, Count, Stream);
  if (At >= 0 && AfterRead(FileNumber(Stream), Buffer, At, (ssize_t)(Got * Size))) return FailStream(Stream);
  StopAfterRead(FileNumber(Stream), At, (ssize_t)(Got * Size));
  return Got;
}

size_t fread_unlocked(void* Buffer, size_t Size, size_t Count, FILE* Stream) {
  NEXT(FreadFn, fread_unlocked);
  if (ShouldFail(ReadCalls, "fread", FileNumber(Stream)))
    return FailStream(Stream) + ShortBeforeFailing(Real_fread_unlocked, Buffer, Size, Count, Stream);
  off64_t At = AlterWatched(FileNumber(Stream)) ? ftello64(Stream) : -1;
  if (At < 0 && StopWatched(FileNumber(Stream))) At = ftello64(Stream);
  size_t Got = Real_fread_unlocked(Buffer, Size, Count, Stream);
  if (At >= 0 && AfterRead(FileNumber(Stream), Buffer, At, (ssize_t)(Got * Size))) return FailStream(Stream);
  StopAfterRead(FileNumber(Stream), At, (ssize_t)(Got * Size));
  return Got;
}

size_t __fread_chk(void* Buffer, size_t Room, size_t Size, size_t Count, FILE* Stream) {
  NEXT(FreadChkFn, __fread_chk);
  if (ShouldFail(ReadCalls, "fread", FileNumber(Stream))) return FailStream(Stream);
  return Real___fread_chk(Buffer, Room, Size, Count, Stream);
}

size_t __fread_unlocked_chk(void* Buffer, size_t Room, size_t Size, size_t Count, FILE* Stream) {
  NEXT(FreadChkFn, __fread_unlocked_chk);
  if (ShouldFail(ReadCalls, "fread", FileNumber(Stream))) return FailStream(Stream);
  return Real___fread_unlocked_chk(Buffer, Room, Size, Count, Stream);
}

/* ---- writes ------------------------------------------------------------ */

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*Pwrite64Fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*WritevFn)(int, const struct iovec*, int);
typedef ssize_t (*PwritevFn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*Pwritev64Fn)(int, const struct iovec*, int, off64_t);
typedef size_t (*FwriteFn)(const void*, size_t, size_t, FILE*);

ssize_t write(int Fd, const void* Bytes, size_t Count) {
  NEXT(WriteFn, write);
  if (ShouldFail(WriteCalls, "write", Fd)) return -1;
  MarkWritten(Fd, 1);
  Count = BeforeWrite(Fd, Count);
  return Real_write(Fd, Bytes, Count);
}

ssize_t pwrite(int Fd, const void* Bytes, size_t Count, off_t Offset) {
  NEXT(PwriteFn, pwrite);
  if (ShouldFail(WriteCalls, "pwrite", Fd)) return -1;
  MarkWritten(Fd, 1);
  Count = BeforeWrite(Fd, Count);
  return Real_pwrite(Fd, Bytes, Count, Offset);
}

ssize_t pwrite64(int Fd, const void* Bytes, size_t Count, off64_t Offset) {
  NEXT(Pwrite64Fn, pwrite64);
  if (ShouldFail(WriteCalls, "pwrite64", Fd)) return -1;
  MarkWritten(Fd, 1);
  Count = BeforeWrite(Fd, Count);
  return Real_pwrite64(Fd, Bytes, Count, Offset);
}

ssize_t writev(int Fd, const struct iovec* Parts, int Count) {
  NEXT(WritevFn, writev);
  if (ShouldFail(WriteCalls, "writev", Fd)) return -1;
  MarkWritten(Fd, 1);
  return Real_writev(Fd, Parts, Count);
}

ssize_t pwritev(int Fd, const struct iovec* Parts, int Count, off_t Offset) {
  NEXT(PwritevFn, pwritev);
  if (ShouldFail(WriteCalls, "pwritev", Fd)) return -1;
  MarkWritten(Fd, 1);
  return Real_pwritev(Fd, Parts, Count, Offset);
}

ssize_t pwritev64(int Fd, const struct iovec* Parts, int Count, off64_t Offset) {
  NEXT(Pwritev64Fn, pwritev64);
  if (ShouldFail(WriteCalls, "pwritev64", Fd)) return -1;
  MarkWritten(Fd, 1);
  return Real_pwritev64(Fd, Parts, Count, Offset);
}

size_t fwrite(const void* Bytes, size_t Size, size_t Count, FILE* Stream) {
  NEXT(FwriteFn, fwrite);
  if (ShouldFail(WriteCalls, "fwrite", FileNumber(Stream))) return FailStream(Stream);
  MarkWritten(FileNumber(Stream), 1);
  return Real_fwrite(Bytes, Size, Count, Stream);
}

size_t fwrite_unlocked(const void* Bytes, size_t Size, size_t Count, FILE* Stream) {
  NEXT(FwriteFn, fwrite_unlocked);
  if (ShouldFail(WriteCalls, "fwrite", FileNumber(Stream))) return FailStream(Stream);
  MarkWritten(FileNumber(Stream), 1);
  return Real_fwrite_unlocked(Bytes, Size, Count, Stream);
}

/* ---- closes ------------------------------------------------------------ */

typedef int (*CloseFn)(int);
typedef int (*FcloseFn)(FILE*);

int close(int Fd) {
  NEXT(CloseFn, close);
  int Fails = ShouldFail(CloseCalls, "close", Fd);
  MarkWritten(Fd, 0);
  int Result = Real_close(Fd);
  if (!Fails) return Result;
  errno = FailWith;
  return -1;
}

int fclose(FILE* Stream) {
  NEXT(FcloseFn, fclose);
  int Fd = FileNumber(Stream);
  int Fails = ShouldFail(CloseCalls, "fclose", Fd);
  MarkWritten(Fd, 0);
  int Result = Real_fclose(Stream);
  if (!Fails) return Result;
  errno = FailWith;
  return EOF;
}

/* ---- syncs, locks and modes ---------------------------------------------- */

typedef int (*FdFn)(int);
typedef int (*FlockFn)(int, int);
typedef int (*FchmodFn)(int, mode_t);

int fsync(int Fd) {
  NEXT(FdFn, fsync);
  StopAtSync(Fd);
  if (ShouldFail(SyncCalls, "fsync", Fd)) return -1;
  return Real_fsync(Fd);
}

int fdatasync(int Fd) {
  NEXT(FdFn, fdatasync);
  StopAtSync(Fd);
  if (ShouldFail(SyncCalls, "fdatasync", Fd)) return -1;
  return Real_fdatasync(Fd);
}

int flock(int Fd, int Operation) {
  NEXT(FlockFn, flock);
  if (ShouldFail(LockCalls, "flock", Fd)) return -1;
  return Real_flock(Fd, Operation);
}

int fchmod(int Fd, mode_t Mode) {
  NEXT(FchmodFn, fchmod);
  if (ShouldFail(ModeCalls, "fchmod", Fd)) return -1;
  return Real_fchmod(Fd, Mode);
}

/* ---- threads ------------------------------------------------------------ */

typedef int (*PthreadCreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static long ThreadsStarted; /* updated atomically */

int pthread_create(pthread_t* Thread, const pthread_attr_t* Attributes, void* (*Start)(void*), void* Argument) {
  NEXT(PthreadCreateFn, pthread_create);
  int Saved = errno;
  Configure();
  const char* Value = getenv("FAULTINJECT_THREADS");
  errno = Saved;
  if (Value == NULL) return Real_pthread_create(Thread, Attributes, Start, Argument);
  if (__atomic_fetch_add(&ThreadsStarted, 1, __ATOMIC_RELAXED) >= atol(Value)) {
    Log("thread-refused", "pthread_create");
    return EAGAIN;
  }
  Log("thread-started", "pthread_create");
  return Real_pthread_create(Thread, Attributes, Start, Argument);
}

/* ---- standard output --------------------------------------------------- */

/* A terminal whose controlling side has gone: its writes fail with EIO. */
static int HungUpTerminal(void) {
  int Master = (int)syscall(SYS_openat, AT_FDCWD, "/dev/ptmx", O_RDWR | O_NOCTTY);
  if (Master < 0) return -1;
  int Unlock = 0;
  int Slave = -1;
  if (syscall(SYS_ioctl, Master, TIOCSPTLCK, &Unlock) == 0) {
#ifdef TIOCGPTPEER
    Slave = (int)syscall(SYS_ioctl, Master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
#endif
    unsigned Number;
    if (Slave < 0 && syscall(SYS_ioctl, Master, TIOCGPTN, &Number) == 0) {
      char Name[64];
      snprintf(Name, sizeof Name, "/dev/pts/%u", Number);
      Slave = (int)syscall(SYS_openat, AT_FDCWD, Name, O_RDWR | O_NOCTTY);
    }
  }
  syscall(SYS_close, Master);
  return Slave;
}

__attribute__((constructor)) static void ReplaceStandardOutput(void) {
  const char* Mode = getenv("FAULTINJECT_STDOUT");
  if (Mode == NULL) return;
  int Fd = -1;
  if (strcmp(Mode, "full") == 0) Fd = (int)syscall(SYS_openat, AT_FDCWD, "/dev/full", O_WRONLY);
  if (strcmp(Mode, "hangup") == 0) Fd = HungUpTerminal();
  if (Fd < 0) {
    /* The test cannot do what it means to: say so where it looks. */
    static const char Message[] = "faultinject: cannot replace standard output\n";
    if (syscall(SYS_write, 2, Message, sizeof Message - 1) < 0) { /* nothing to do about it */ }
    return;
  }
  syscall(SYS_dup3, Fd, 1, 0);
  syscall(SYS_close, Fd);
}

/* ---- the checked opens ------------------------------------------------ */

/* The forms that _FORTIFY_SOURCE calls when no mode is given; the same
 * refusals as the opens above. */
typedef int (*Open2Fn)(const char*, int);
typedef int (*Openat2Fn)(int, const char*, int);

int __open_2(const char* Name, int Flags) {
  NEXT(Open2Fn, __open_2);
  if (RefusedOpen(Name, Flags)) return -1;
  return Real___open_2(Name, Flags);
}

int __open64_2(const char* Name, int Flags) {
  NEXT(Open2Fn, __open64_2);
  if (RefusedOpen(Name, Flags)) return -1;
  return Real___open64_2(Name, Flags);
}

int __openat_2(int Folder, const char* Name, int Flags) {
  NEXT(Openat2Fn, __openat_2);
  if (RefusedOpen(Name, Flags)) return -1;
  return Real___openat_2(Folder, Name, Flags);
}

int __openat64_2(int Folder, const char* Name, int Flags) {
  NEXT(Openat2Fn, __openat64_2);
  if (RefusedOpen(Name, Flags)) return -1;
  return Real___openat64_2(Folder, Name, Flags);
}
