// SPDX-License-Identifier: MIT
// Runs the built programs the way a user does, in a folder of the test's
// own, and gives back what they printed and how they ended.
//
// The programs are the ones of this build, or others named by the
// environment, such as the Windows programs run under Wine:
//   FORGEPATCH_TEST_FORGEPATCH, FORGEPATCH_TEST_FITPATCH   the programs
//   FORGEPATCH_TEST_LAUNCHER   words put before each program's path ("wine",
//                              or an emulator of another processor)
// Programs whose names end in ".exe" are taken for Windows programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

struct RunResult {
  std::string Output;     // standard output, byte for byte, with line breaks as on Linux
  std::string RawOutput;  // the same as written: CR LF line breaks on Windows
  std::string Errors;  // standard error, which must stay empty
  int Status;          // the exit status, or 128 + the signal that ended it
  int Signal = 0;      // the signal that ended it, 0 when it exited (with any status)
};

// How a program is started, beyond the plain way: standard input empty,
// standard output a pipe that is read back, standard error a file, every
// signal at its default, no limits.
struct Launch {
  std::vector<int> Closed;   // standard streams (0, 1, 2) left closed
  int Input = -1;            // a descriptor to take as standard input
  int Output = -1;           // a descriptor to take as standard output (Output stays empty)
  rlim_t FileSizeLimit = RLIM_INFINITY;
  std::vector<int> Ignored;  // signals it starts with ignored, as under nohup
  bool AsNobody = false;     // drops root's rights before it starts
  rlim_t Descriptors = RLIM_INFINITY;  // a limit on open descriptors (ulimit -n)
  int Umask = -1;            // the file-mode mask it starts with; -1: the test's own
  bool EmptyDevices = false; // runs in a mount namespace of its own whose /dev is empty (root, Linux)
};

// Whether a program can be started with Launch::EmptyDevices here.
bool CanEmptyDevices();

// Starts Program with Args in Dir and waits; a run that Wine failed to start
// is started again (see WineFailedToStart).
RunResult RunProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir, const Launch& How = {});

// Whether the run ended before the program began, because Wine failed to
// start it (RunProgram starts it again then, and says so).
bool WineFailedToStart(const RunResult& Result);

// RunProgram, and a test failure if anything reaches standard error, which
// the programs never use.
RunResult RunSilent(const std::string& Program, const std::vector<std::string>& Args,
                    const fs::path& Dir, const Launch& How = {});

// The same in two steps, for a test that acts while the program runs.
struct Started {
  int Pid;
  int Output;  // read end of its standard output, or -1
  int Errors;  // the file that takes its standard error
  int Ended = -1;              // its wait status, once WaitUntilStopped has seen it end
  std::int64_t PolledAt = -1;  // StartStopping without the library: see StopPoint::OrOnceRead
};
Started StartProgram(const std::string& Program, const std::vector<std::string>& Args,
                     const fs::path& Dir, const Launch& How = {});
RunResult WaitFor(const Started& Program);
// WaitFor, but a program still running after Seconds is killed (SIGKILL)
// and Hung set: a test of a wait that must not be one.
RunResult WaitAtMost(const Started& Program, int Seconds, bool& Hung);

// Waits until the running program waits in the open of a FIFO for the
// other side; false where the system does not tell where a process waits.
bool WaitUntilWaitingForAFifo(int Pid);

// A fresh temporary folder, removed with everything in it at the end of
// the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return Path_; }
  fs::path operator/(const std::string& Name) const { return Path_ / Name; }

 private:
  fs::path Path_;
};

std::string ReadFile(const fs::path& Path);
void WriteFile(const fs::path& Path, std::string_view Bytes);
// Count bytes of the file from Offset, fewer where it ends sooner.
std::string ReadRange(const fs::path& Path, std::int64_t Offset, std::size_t Count);
// A file's bytes, or "(no file)".
std::string ContentsOf(const fs::path& Path);

// The names in a folder.
std::set<std::string> Listing(const fs::path& Folder);
// The names of After that Before does not hold.
std::set<std::string> NewNames(const std::set<std::string>& Before, const std::set<std::string>& After);

// Makes a sparse file of Size bytes with Data written at Offset. False
// where the file system would store the zeros for real.
bool MakeSparse(const fs::path& Path, std::int64_t Size, std::int64_t Offset = 0, std::string_view Data = "");
// Forgepatch's inputs o and n in Dir for a run that lasts: sparse files of
// Size bytes, the first 8 MiB of n changed, so that a test can act in the
// middle of the scan. False where the file system would store the zeros.
bool MakeLongInputs(const fs::path& Dir, std::int64_t Size);

// Writes to Path a patch of Count adjacent change records of 255 bytes
// each, from offset 0, as it goes rather than whole in memory: a patch large
// enough that Fitpatch is still reading it while a test acts. Gives back its
// size.
std::int64_t WriteAdjacentRecords(const fs::path& Path, std::int64_t Count);

// Byte-string helpers for fixtures.
std::string Repeat(char Byte, std::size_t Count);
std::string RandomBytes(std::size_t Count, std::mt19937_64& Random);
std::string Hex(std::string_view Bytes);  // "5a 52 4b ...", for readable failures
// Where two long byte strings first differ; empty when they are equal.
std::string FirstDifference(const std::string& Got, const std::string& Want);

extern const std::string Forgepatch;  // paths of the programs under test
extern const std::string Fitpatch;

// The round trip of a pair: Forgepatch, quiet and with MakerOptions besides,
// must write Expected for Original and Modified, and Fitpatch, applying it to
// a copy of Original, must make Modified; each prints nothing.
void ExpectRoundTrip(const std::vector<std::string>& MakerOptions, const std::string& Original,
                     const std::string& Modified, const std::string& Expected);

// Whether the programs under test are Windows programs. Their standard
// output is then a text stream: the harness checks that every line break is
// CR LF and gives Output with LF alone, so that the same expectations hold.
bool OnWindows();

// For a test that cannot hold on Windows; says why in the test's message.
// Under an if of its own, it goes between braces.
#define SKIP_ON_WINDOWS(Reason) \
  if (OnWindows()) GTEST_SKIP() << "not on Windows: " << (Reason)

// What cannot reach a Windows program, for those skips: a name with a
// character that Windows forbids in names (a control character or one of
// <>:"|?*), and a word that is not UTF-8 (the command line is UTF-16 there).
bool WindowsForbidsName(std::string_view Name);
bool IsUtf8(std::string_view Bytes);

// The system's null device, as the programs name it.
std::string NullDevice();

// A copy of Program in Folder (made once), for a run as nobody: the build
// may lie in a folder nobody cannot enter, such as root's home.
std::string CopyForNobody(const std::string& Program, const fs::path& Folder);

// Whether the programs run under a launcher that emulates another
// processor: then what is loaded into them from this machine, such as the
// fault-injection library, cannot reach them.
bool OnAnotherProcessor();

#define SKIP_ON_ANOTHER_PROCESSOR(Reason) \
  if (OnAnotherProcessor()) GTEST_SKIP() << "not under an emulator of another processor: " << (Reason)

// Whether Name is one that Forgepatch gives a temporary file of Output:
// ".Output.forgepatch-" or ".forgepatch-", then 8 hexadecimal digits. Where
// the system has no unnamed temporary files, a run killed with SIGKILL
// leaves one, which the next run into the folder removes.
bool IsTemporaryOf(const std::string& Name, const std::string& Output);

// ---- faults on purpose --------------------------------------------------------
//
// The fault-injection library (faultinject/) preloaded into a program makes
// chosen calls on a chosen file fail. Linux programs of this machine only.

// What to break, in the terms of faultinject.c.
struct Fault {
  std::string Call;       // read, write or close
  std::string File;       // a name in the test's folder, or * for any
  long Skip = 0;          // matching calls that still succeed
  int Error = EIO;
  bool OnlyWritten = false;
  long Count = -1;        // how many calls fail after the skipped ones; -1: all
};

// Runs Program with the library preloaded and the given variables set
// (RunSilent).
RunResult RunPreloaded(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                       std::vector<std::pair<std::string, std::string>> Variables);

// A test of faults made on purpose: skipped where the library cannot be
// preloaded into the programs.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs Program in Dir with F made, and checks that the fault happened at
  // all (else the run says nothing about how the program meets it).
  RunResult RunFaulty(const std::string& Program, const std::vector<std::string>& Args, const Fault& F);
  TempDir Dir;
  TempDir Log;  // apart, so that Dir holds only what the test and the program made
};

// ---- the way without unnamed temporary files ------------------------------------
//
// Where the system offers no unnamed temporary file (FUSE file systems,
// exFAT, network shares), Forgepatch writes under a hidden temporary name.
// Set FORGEPATCH_TEST_NO_UNNAMED_TEMPORARY=1 and every Forgepatch run gets
// the fault-injection library preloaded with its setting that refuses
// unnamed temporary files, so that the whole suite takes that way; a test
// that preloads the library itself gets the setting too. Under Wine or an
// emulator of another processor that pass is skipped.

// Whether this is that pass.
bool WithoutUnnamedTemporaries();

// Whether a run can be made to go without unnamed temporary files.
bool CanRefuseUnnamedTemporaries();

// The environment (NAME=VALUE) that Program is started with.
std::vector<std::string> ProgramEnvironment(const std::string& Program);

// ---- what a folder's file system can hold -------------------------------------
//
// Probed once for each file system a test's folder lies on (a FUSE volume
// may lack links, FIFOs, permission bits or whole classes of names), so that
// a test that needs one of them skips with the reason instead of failing or
// passing for nothing.
struct FolderCan {
  bool HardLinks = true;
  bool SymbolicLinks = true;
  bool Fifos = true;
  bool Permissions = true;  // chmod sticks: a mode set is the mode read back
  bool Owners = true;       // chown to another user sticks (as root)
  bool QuotesInNames = true;
  bool NewlinesInNames = true;
  bool NonUtf8Names = true;
  bool SparseFiles = true;  // a file with a hole takes fewer blocks than its length
};
const FolderCan& CapabilitiesOf(const fs::path& Folder);

// Skips the test where Folder's file system lacks What (a FolderCan member),
// saying what it lacks: SKIP_UNLESS(Dir.Path(), HardLinks, "hard links").
#define SKIP_UNLESS(Folder, What, Missing) \
  if (!CapabilitiesOf(Folder).What) GTEST_SKIP() << "this file system has no " << (Missing)

// Whether Folder's file system takes every byte of Name in a name.
bool FolderTakesName(const fs::path& Folder, std::string_view Name);

// ---- more faults on purpose -----------------------------------------------------

// RunPreloaded with the program started as How says (a descriptor limit,
// closed standard streams).
RunResult RunPreloadedWith(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                           std::vector<std::pair<std::string, std::string>> Variables, const Launch& How);
// Where the fault-injection library lies; empty where there is none.
const std::string& FaultInjectionLibrary();

// The same, started and left running (StartProgram).
Started StartPreloaded(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                       std::vector<std::pair<std::string, std::string>> Variables, const Launch& How = {});

// ---- a run stopped at a chosen point ----------------------------------------------
//
// A test that acts while a program runs (changes its files, sends it a
// signal) has it stopped at a chosen point first, so that the program can
// neither be short of it nor past it, however busy the machine: the
// fault-injection library preloaded into the program makes it stop itself
// there (SIGSTOP) and the test waits for that.
struct StopPoint {
  std::string File{};     // the file, in the program's folder or by its path; * for any file there
  std::int64_t Byte = -1; // at the read that covers this byte of it,
  int Pass = 2;           // for the first (1) or the second (2) time;
  std::string Call{};     // or instead at its first call of this kind: fsync
  // Where the library cannot reach the program (an emulator of another
  // processor), nothing stops it at a chosen read: the harness stops it
  // itself once Linux counts this many bytes read by it in all, which the
  // test chooses well inside its work, far from its end. -1: no other way.
  std::int64_t OrOnceRead = -1;
};

// Starts Program stopping at At, with the library preloaded and Variables
// set for it where it can be.
Started StartStopping(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                      const StopPoint& At, std::vector<std::pair<std::string, std::string>> Variables = {},
                      const Launch& How = {});
// Waits until the program has stopped at its point; false if it ended first
// (WaitFor still gives how it ended).
bool WaitUntilStopped(Started& Run);
// Lets a stopped program go on (SIGCONT).
void LetGo(const Started& Run);
