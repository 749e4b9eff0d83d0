// SPDX-License-Identifier: MIT
// Forgepatch's output on Linux, the BSDs and macOS, and the signals that
// discard it. Its temporary files are named, locked and swept in
// posix_temporary.cpp.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output.h"
#include "posix_shared.h"
#include "posix_system.h"
#include "posix_temporary.h"

namespace {

enum OutputMode : int {
  NoOutput,
  Through,   // the named file itself, opened and cut to length 0
  Unnamed,   // a file without a name in the target's folder, linked at the end
  Named,     // a temporary name in the target's folder, renamed at the end
};

#ifdef O_TMPFILE
// How the unnamed file gets its name at the end. Only systems with unnamed
// files (Linux's O_TMPFILE) have the Unnamed mode; elsewhere (macOS, the
// BSDs) every new file beside the output starts with a temporary name.
enum class Naming {
  ThroughProc,  // a link through /proc/self/fd, which follows it to the file
  ByDescriptor, // linkat of the descriptor itself, for a process allowed that
};
Naming UnnamedNaming = Naming::ThroughProc;
#endif

// Read by the signal handler: the strings are complete before the mode
// that uses them is set, and never change while it holds.
volatile std::sig_atomic_t Mode = NoOutput;
volatile std::sig_atomic_t OutputFd = -1;
volatile std::sig_atomic_t ThroughPathKnown = 0;
std::string GivenName;    // the name on the command line
std::string FinalName;    // the file that the patch replaces: GivenName with links resolved
std::string TempName;     // Named: the temporary file's name
std::string ThroughPath;  // Through: the file that a failure removes
bool ToStandardOutput = false;
long FolderNameMax = -1;  // the longest name that FinalName's folder takes, -1 if untold

const int InterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

// Keeps the interrupting signals away while the state above changes.
struct SignalsHeld {
  sigset_t Previous;
  SignalsHeld() {
    sigset_t Held;
    sigemptyset(&Held);
    for (int Signal : InterruptingSignals) sigaddset(&Held, Signal);
    sigprocmask(SIG_BLOCK, &Held, &Previous);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &Previous, nullptr); }
};

std::string Resolved(const char* Name) {
  char* Path = realpath(Name, nullptr);
  if (Path == nullptr) return Name;
  std::string Result = Path;
  free(Path);
  return Result;
}

// The name that a chain of symbolic links from Name ends at, each relative
// to its own link's folder, whether or not a file has that name yet; Name
// itself when it is no link. Empty for a chain longer than the system
// follows (a loop).
std::string FollowLinks(const std::string& Name) {
  std::string Path = Name;
  for (int Hop = 0; Hop < 40; Hop++) {
    char Target[4096];
    ssize_t Length = readlink(Path.c_str(), Target, sizeof Target);
    if (Length < 0) return Path;
    if (static_cast<std::size_t>(Length) == sizeof Target) return std::string();
    std::string Next(Target, static_cast<std::size_t>(Length));
    Path = Next[0] == '/' ? Next : FolderOf(Path) + "/" + Next;
  }
  return std::string();
}

// Whether the process holds an effective capability (Linux's share of
// root's rights), asked of the system itself rather than guessed from the
// user id.
#if defined(__linux__) && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
#define CAN_LINK_BY_DESCRIPTOR 1
bool HoldsCapability(int Capability) {
  __user_cap_header_struct Header{};
  Header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &Header, Data) != 0) return false;
  return (Data[Capability / 32].effective >> (Capability % 32) & 1) != 0;
}
#endif

// Gives Take new temporary names until it takes one (it fails with EEXIST
// on a name that is taken), which becomes TempName. Signals are held.
template <class Taking>
bool TakeTemporaryName(Taking&& Take) {
  for (int Try = 0; Try < 100; Try++) {
    std::string Candidate = TemporaryName(FinalName, FolderNameMax);
    if (Take(Candidate)) {
      TempName = Candidate;
      Mode = Named;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// A new file beside FinalName under a name no other file has, held.
int CreateTemporary() {
  SignalsHeld Held;
  int Fd = -1;
  bool Made = TakeTemporaryName([&](const std::string& Name) {
    Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd < 0) return false;
    // A run that removes leftovers may have taken the file between its
    // creation and the lock: then its name is gone, or another file's.
    HoldTemporary(Fd);
    struct stat Own, Named;
    if (fstat(Fd, &Own) != 0 || lstat(Name.c_str(), &Named) != 0 || !SameInode(Own, Named)) {
      close(Fd);
      Fd = -1;
      errno = EEXIST;
      return false;
    }
    OutputFd = Fd;
    return true;
  });
  return Made ? Fd : -1;
}

#ifdef O_TMPFILE
// An unnamed file in FinalName's folder, where this process can give it a
// name at the end; else -1.
int CreateUnnamed() {
  int Fd = open(FolderOf(FinalName).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (Fd < 0) return -1;
  char FdPath[64];
  snprintf(FdPath, sizeof FdPath, "/proc/self/fd/%d", Fd);
  struct stat Own, ThroughProc;
  if (fstat(Fd, &Own) == 0 && stat(FdPath, &ThroughProc) == 0 && SameInode(Own, ThroughProc)) {
    UnnamedNaming = Naming::ThroughProc;
#ifdef CAN_LINK_BY_DESCRIPTOR
  } else if (HoldsCapability(CAP_DAC_READ_SEARCH)) {
    UnnamedNaming = Naming::ByDescriptor;
#endif
  } else {
    close(Fd);
    return -1;
  }
  HoldTemporary(Fd);
  OutputFd = Fd;
  Mode = Unnamed;
  return Fd;
}
#endif

void Discard();

bool CreateBeside(const struct stat* Old) {
  RemoveAbandonedTemporaries(FolderOf(FinalName));
  int Fd = -1;
#ifdef O_TMPFILE
  Fd = CreateUnnamed();
#endif
  if (Fd < 0) Fd = CreateTemporary();
  if (Fd < 0) return false;
  if (Old != nullptr) {
    // The replacement keeps the old file's permissions, and its owner where
    // the system lets us give a file away (as root).
    if (fchown(Fd, Old->st_uid, Old->st_gid) != 0) errno = 0;
    // A patch must not be readable by more than the file it replaces:
    // where the permissions cannot be given (a file system that keeps
    // none), the old file is written through instead, keeping its own.
    if (fchmod(Fd, Old->st_mode & 07777) != 0) {
      Discard();
      return false;
    }
  }
  return true;
}

bool CreateThrough() {
  struct stat Info;
  bool Regular = stat(GivenName.c_str(), &Info) != 0 || S_ISREG(Info.st_mode);
  // A pipe may wait in the open for a reader: signals must reach it there.
  // A regular file opens at once, and must not be left cut but not removed.
  sigset_t Held, Previous;
  sigemptyset(&Held);
  if (Regular)
    for (int Signal : InterruptingSignals) sigaddset(&Held, Signal);
  sigprocmask(SIG_BLOCK, &Held, &Previous);
  Mode = Through;
  int Fd = open(GivenName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int Error = errno;
  OutputFd = Fd;
  if (Fd >= 0) {
    ThroughPath = Resolved(GivenName.c_str());
    ThroughPathKnown = 1;
  } else {
    Mode = NoOutput;
  }
  sigprocmask(SIG_SETMASK, &Previous, nullptr);
  errno = Error;
  return Fd >= 0;
}

bool IsRegular(int Fd) {
  struct stat Info;
  return fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode);
}

// Async-signal-safe: only system calls on what the state above holds.
void Discard() {
  int Saved = errno;
  int Fd = OutputFd;
  switch (Mode) {
    case Through:
      if (Fd >= 0 && IsRegular(Fd)) {
        if (ftruncate(Fd, 0) != 0) errno = 0;  // removing it below is what counts
        if (ThroughPathKnown) unlink(ThroughPath.c_str());
      } else if (Fd < 0 && ThroughPathKnown) {  // closed already, its close failed
        struct stat Info;
        if (stat(ThroughPath.c_str(), &Info) == 0 && S_ISREG(Info.st_mode)) {
          if (truncate(ThroughPath.c_str(), 0) != 0) errno = 0;
          unlink(ThroughPath.c_str());
        }
      }
      break;
    case Named:
      unlink(TempName.c_str());
      break;
    default:
      break;
  }
  Mode = NoOutput;
  if (Fd >= 0) close(Fd);
  OutputFd = -1;
  errno = Saved;
}

void OnInterruption(int Signal) {
  Discard();
  signal(Signal, SIG_DFL);
  sigset_t Own;
  sigemptyset(&Own);
  sigaddset(&Own, Signal);
  sigprocmask(SIG_UNBLOCK, &Own, nullptr);
  raise(Signal);
  _exit(128 + Signal);  // not reached: the default action ends the process
}

bool SameAsStandardOutput(const struct stat& Info) {
  struct stat Out;
  return fstat(1, &Out) == 0 && SameInode(Info, Out);
}

}  // namespace

void NameOutput(const char* Name) {
  GivenName = Name;
  struct stat Info;
  ToStandardOutput = stat(Name, &Info) == 0 && SameAsStandardOutput(Info);
}

const char* OutputName() { return GivenName.c_str(); }

bool CreateOutput() {
  const char* Name = GivenName.c_str();
  struct stat Info, Link;
  bool Exists = stat(Name, &Info) == 0;
  bool IsLink = lstat(Name, &Link) == 0 && S_ISLNK(Link.st_mode);
  // Replacing needs a regular file with one name that can be written, or
  // no file yet: a link that names nothing yet is followed to the name its
  // file is to have, so that a cut patch never appears under it either.
  FinalName = !IsLink ? GivenName : Exists ? Resolved(Name) : FollowLinks(GivenName);
  bool Replace = !ToStandardOutput && !FinalName.empty() &&
                 (Exists ? S_ISREG(Info.st_mode) && Info.st_nlink == 1 && access(Name, W_OK) == 0 : true);
  if (Replace) {
    // A name the folder cannot hold is told now, by the open below, not
    // after the scan.
    FolderNameMax = pathconf(FolderOf(FinalName).c_str(), _PC_NAME_MAX);
    bool NameFits = FolderNameMax < 0 || BaseOf(FinalName).size() <= static_cast<std::size_t>(FolderNameMax);
    if (NameFits && CreateBeside(Exists ? &Info : nullptr)) return true;
  }
  return CreateThrough();
}

bool OutputIsStandardOutput() { return ToStandardOutput; }

bool WriteOutput(const void* Bytes, std::size_t Count) { return WriteAll(OutputFd, Bytes, Count, -1); }

#ifdef O_TMPFILE
// Links the unnamed file under Name, the way CreateUnnamed chose.
static bool LinkUnnamedAs(const std::string& Name) {
#ifdef CAN_LINK_BY_DESCRIPTOR
  if (UnnamedNaming == Naming::ByDescriptor)
    return linkat(OutputFd, "", AT_FDCWD, Name.c_str(), AT_EMPTY_PATH) == 0;
#endif
  char FdPath[64];
  snprintf(FdPath, sizeof FdPath, "/proc/self/fd/%d", static_cast<int>(OutputFd));
  return linkat(AT_FDCWD, FdPath, AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives the unnamed file a name: the final one when that is still free,
// else a temporary one that is renamed below. Signals are held.
static bool LinkUnnamed() {
  if (LinkUnnamedAs(FinalName)) {
    // In place already; a failing close from here on removes it again.
    TempName = FinalName;
    Mode = Named;
    return true;
  }
  if (errno != EEXIST) return false;
  return TakeTemporaryName(LinkUnnamedAs);
}
#endif

// Puts the new file's bytes on the disc before it takes the output's name,
// so that after a power cut that name holds the old file or the whole new
// one. A file system that cannot do that here (it says EINVAL) has no
// better way to offer.
static bool Synced(int Fd) { return SyncToDisc(Fd) || errno == EINVAL; }

bool FinishOutput() {
  // Until the state says so, a signal would discard a complete patch.
  SignalsHeld Held;
  if (Mode == NoOutput) return true;
  // A new file beside the output is on the disc before it takes a name; an
  // unnamed one is reached through its descriptor, and takes a name before
  // it is closed.
  bool Placed = Mode == Through || Synced(OutputFd);
#ifdef O_TMPFILE
  if (Placed && Mode == Unnamed) Placed = LinkUnnamed();
#endif
  if (Placed) {
    int Fd = OutputFd;
    OutputFd = -1;
    Placed = close(Fd) == 0;
  }
  if (Placed && Mode == Named && TempName != FinalName) Placed = rename(TempName.c_str(), FinalName.c_str()) == 0;
  if (Placed) {
    Mode = NoOutput;
    return true;
  }
  int Error = errno;
  Discard();
  errno = Error;
  return false;
}

void DiscardOutput() { Discard(); }

void RemoveOutput() {
  Discard();
  struct stat Info;
  if (stat(GivenName.c_str(), &Info) == 0 && S_ISREG(Info.st_mode)) unlink(GivenName.c_str());
}

void DiscardOutputOnInterruption() {
  struct sigaction Action {};
  Action.sa_handler = OnInterruption;
  sigemptyset(&Action.sa_mask);
  for (int Signal : InterruptingSignals) sigaddset(&Action.sa_mask, Signal);
  for (int Signal : InterruptingSignals) {
    struct sigaction Before;
    if (sigaction(Signal, nullptr, &Before) == 0 && Before.sa_handler == SIG_IGN) continue;
    sigaction(Signal, &Action, nullptr);
  }
}

void KeepInterruptionsOff() {
  sigset_t Interrupting;
  sigemptyset(&Interrupting);
  for (int Signal : InterruptingSignals) sigaddset(&Interrupting, Signal);
  pthread_sigmask(SIG_BLOCK, &Interrupting, nullptr);
}

void SilenceStandardOutput() {
  fflush(stdout);
  int Null = open("/dev/null", O_WRONLY);
  if (Null < 0) return;
  dup2(Null, 1);
  close(Null);
}
