// SPDX-License-Identifier: MIT
// What killed runs of Forgepatch leave in a folder where it writes under a
// temporary name, and what the next run into that folder removes: the
// temporary files of runs that died, and nothing else. Each run holds a lock
// on its temporary file for as long as it lives, so a file that a live run
// holds is never taken for a leftover.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"

namespace {

const std::string Original = "A small original, with bytes to change.";
const std::string Modified = "A small ORIGINAL, with bytes to change!";

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("the temporary file is deleted when closed there, so a killed run leaves nothing");
    WriteFile(Dir / "small-o", Original);
    WriteFile(Dir / "small-n", Modified);
  }
  // A run into the folder that succeeds: the one that cleans up.
  void MakeSmallPatch() {
    RunResult Made = RunSilent(Forgepatch, {"-q", "small-o", "small-n", "small.zrk"}, Dir.Path());
    EXPECT_EQ(Made.Status, 0);
    EXPECT_EQ(ReadFile(Dir / "small.zrk"), ModelPatch(Original, Modified));
  }
  TempDir Dir;
};

// Killed with SIGKILL while it writes under a temporary name, a run leaves
// that file; the next run into the folder removes it, killed or not, and an
// existing output keeps its bytes throughout.
TEST_F(Leftovers, OfKilledRunsAreRemovedByTheNextRun) {
  if (!CanRefuseUnnamedTemporaries())
    GTEST_SKIP() << "needs the fault-injection library to make the run write under a temporary name";
  constexpr std::int64_t Size = std::int64_t{1} << 30;
  if (!MakeLongInputs(Dir.Path(), Size))
    GTEST_SKIP() << "this file system has no sparse files";
  // A name too long to keep in the temporary name gets a short one.
  const std::string LongName = std::string(240, 'l') + ".zrk";
  for (const std::string& Output : {std::string("p.zrk"), LongName}) {
    for (bool Existing : {false, true}) {
      SCOPED_TRACE(Output.substr(0, 8) + (Existing ? ", existing" : ", new"));
      if (Existing) WriteFile(Dir / Output, "the old patch");
      std::set<std::string> Before = Listing(Dir.Path());
      std::set<std::string> Earlier;
      for (int Kill = 0; Kill < 2; Kill++) {
        // Killed where it stops, 64 MiB into n, well inside the scan.
        Started Run = StartStopping(Forgepatch, {"-q", "o", "n", Output}, Dir.Path(),
                                    {.File = "n", .Byte = 64 << 20, .Pass = 1}, {{"FAULTINJECT_NO_TMPFILE", "1"}});
        EXPECT_TRUE(WaitUntilStopped(Run)) << "the run ended before it was well into the scan";
        kill(Run.Pid, SIGKILL);
        EXPECT_EQ(WaitFor(Run).Status, 128 + SIGKILL);
        // Its own temporary file alone: the one of the run before was
        // removed when it began.
        std::set<std::string> Left = NewNames(Before, Listing(Dir.Path()));
        ASSERT_EQ(Left.size(), 1u) << "a killed run leaves its temporary file, and only that";
        EXPECT_TRUE(IsTemporaryOf(*Left.begin(), Output)) << *Left.begin();
        EXPECT_NE(Left, Earlier);
        Earlier = Left;
        EXPECT_EQ(ContentsOf(Dir / Output), Existing ? "the old patch" : "(no file)");
      }

      MakeSmallPatch();
      std::set<std::string> Expected = Before;
      Expected.insert("small.zrk");
      EXPECT_EQ(Listing(Dir.Path()), Expected);
      EXPECT_EQ(ContentsOf(Dir / Output), Existing ? "the old patch" : "(no file)");
      fs::remove(Dir / "small.zrk");
      fs::remove(Dir / Output);
    }
  }
}

// Only a regular file of this user whose name Forgepatch makes, and whose
// lock no live run holds, is taken for a leftover.
TEST_F(Leftovers, OnlyAbandonedTemporaryFilesOfForgepatchAreRemoved) {
  std::set<std::string> Abandoned = {".forgepatch-0123abcd", ".x.zrk.forgepatch-deadbeef",
                                     ".small.zrk.forgepatch-00000000", ". .forgepatch-99999999"};
  for (const std::string& Name : Abandoned) WriteFile(Dir / Name, "left by a killed run");

  std::set<std::string> Kept = {"small-o", "small-n",
                                ".forgepatch-0123abc",           // a digit short
                                ".forgepatch-0123abcde",         // a digit more
                                ".forgepatch-4567CDEF",          // not the digits it writes (and another name where case does not count)
                                "..forgepatch-01234567",         // no name between the dots
                                "x.forgepatch-01234567",         // not hidden
                                ".x.forgepatch-01234567~",       // a backup of one
                                ".x.zrk.01234567",               // another program's name
                                ".x.zrk.forgepatch-01234567.d",  // more after the digits
                                ".x.zrk.forgepatch-0000000g"};   // not a hexadecimal digit
  for (const std::string& Name : Kept)
    if (!fs::exists(Dir / Name)) WriteFile(Dir / Name, "not a leftover");
  // A folder, a symbolic link (to a file and to nothing) and a FIFO of a
  // leftover's name.
  fs::create_directory(Dir / ".d.forgepatch-01234567");
  WriteFile(Dir / ".d.forgepatch-01234567" / ".forgepatch-89abcdef", "in another folder");
  std::vector<std::string> Missing;  // what this file system cannot hold
  std::error_code Refused;
  fs::create_symlink("small-o", Dir / ".l.forgepatch-01234567", Refused);
  if (!Refused) fs::create_symlink("nothing", Dir / ".m.forgepatch-01234567", Refused);
  if (!Refused)
    Kept.insert({".l.forgepatch-01234567", ".m.forgepatch-01234567"});
  else
    Missing.push_back("symbolic links");
  if (mkfifo((Dir / ".f.forgepatch-01234567").c_str(), 0644) == 0)
    Kept.insert(".f.forgepatch-01234567");
  else
    Missing.push_back("FIFOs");
  Kept.insert(".d.forgepatch-01234567");
  // One that a live run holds: the test holds its lock.
  WriteFile(Dir / ".held.zrk.forgepatch-13572468", "a live run's");
  int Held = open((Dir / ".held.zrk.forgepatch-13572468").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Held, 0);
  ASSERT_EQ(flock(Held, LOCK_EX | LOCK_NB), 0);
  Kept.insert(".held.zrk.forgepatch-13572468");
  // Another user's, where the test can make one and the file system keeps
  // owners.
  if (geteuid() == 0) {
    fs::path Other = Dir / ".nobody.zrk.forgepatch-24681357";
    WriteFile(Other, "another user's");
    struct stat Info;
    if (chown(Other.c_str(), 65534, 65534) == 0 && stat(Other.c_str(), &Info) == 0 && Info.st_uid == 65534) {
      Kept.insert(".nobody.zrk.forgepatch-24681357");
    } else {
      fs::remove(Other);
      Missing.push_back("files of another user");
    }
  } else {
    Missing.push_back("files of another user (only root can make one)");
  }

  MakeSmallPatch();
  close(Held);
  Kept.insert("small.zrk");
  EXPECT_EQ(Listing(Dir.Path()), Kept);
  EXPECT_EQ(ReadFile(Dir / ".held.zrk.forgepatch-13572468"), "a live run's");
  if (Kept.count(".l.forgepatch-01234567") != 0) {
    EXPECT_EQ(ReadFile(Dir / ".l.forgepatch-01234567"), Original) << "what a link names stays too";
  }
  EXPECT_TRUE(fs::exists(Dir / ".d.forgepatch-01234567" / ".forgepatch-89abcdef"));
  if (!Missing.empty()) {
    std::string Cases;
    for (const std::string& Case : Missing) Cases += (Cases.empty() ? "" : ", ") + Case;
    GTEST_SKIP() << "not tried, this file system or user cannot make them: " << Cases;
  }
}

// A user's file whose name only looks like a temporary one of Forgepatch
// (not hidden, or hidden but without the program's mark) stays, whatever
// runs in that folder: patches made anew or over an old one, a run that
// finds no change, one that refuses its inputs, and Fitpatch's runs.
TEST_F(Leftovers, NamesThatOnlyLookLikeTemporaryOnesStayAfterRunsOfEveryKind) {
  const std::set<std::string> Users = {"ab.forgepatch-0123abcd", ".ab.otherprogs-0123abcd", ".ab.forgepatch0123abcde"};
  for (const std::string& Name : Users) WriteFile(Dir / Name, "the user's own");
  WriteFile(Dir / "short", "short");
  WriteFile(Dir / "target", Original);
  struct {
    const char* Name;
    std::string Program;
    std::vector<std::string> Args;
    int Status;
  } Runs[] = {
      {"a new patch", Forgepatch, {"-q", "small-o", "small-n", "small.zrk"}, 0},
      {"over an old patch", Forgepatch, {"small-o", "small-n", "small.zrk"}, 0},
      {"no change", Forgepatch, {"small-o", "small-o", "none.zrk"}, 0},
      {"inputs refused", Forgepatch, {"-q", "small-o", "short", "refused.zrk"}, 1},
      {"an application", Fitpatch, {"-q", "target", "small.zrk"}, 0},
  };
  for (const auto& Run : Runs) {
    SCOPED_TRACE(Run.Name);
    EXPECT_EQ(RunSilent(Run.Program, Run.Args, Dir.Path()).Status, Run.Status);
    for (const std::string& Name : Users) EXPECT_EQ(ContentsOf(Dir / Name), "the user's own") << Name;
  }
  std::set<std::string> Expected = Users;
  Expected.insert({"small-o", "small-n", "short", "target", "small.zrk"});
  EXPECT_EQ(Listing(Dir.Path()), Expected);
  EXPECT_EQ(ReadFile(Dir / "target"), Modified);
}

}  // namespace

namespace {

// An output name that is a chain of symbolic links to a file not made yet
// (current.zrk -> links/mid.zrk -> ../out/v2.zrk, each relative to its own
// folder) is written like any other: beside the file the chain names, which
// appears whole or not at all. A run killed at any point leaves no patch
// under any of the names, and the links stay links; a complete run then
// makes the whole patch under the last one.
TEST_F(Leftovers, ADanglingLinkAsOutputNeverShowsACutPatch) {
  SKIP_UNLESS(Dir.Path(), SymbolicLinks, "symbolic links");
  constexpr std::int64_t Size = std::int64_t{1} << 30;
  if (!MakeLongInputs(Dir.Path(), Size))
    GTEST_SKIP() << "this file system has no sparse files";
  fs::create_directory(Dir / "links");
  fs::create_directory(Dir / "out");
  fs::create_symlink("links/mid.zrk", Dir / "current.zrk");
  fs::create_symlink("../out/v2.zrk", Dir / "links" / "mid.zrk");
  // Killed where it stops, early, in the middle and late in the scan of n
  // (its changes are its first 8 MiB). Under an emulator, where the library
  // cannot stop it, the harness stops it once Linux counts twice as much
  // read (o's bytes and n's), 300 MiB before the end at the latest.
  for (std::int64_t KilledAfter : {std::int64_t{8} << 20, std::int64_t{100} << 20, std::int64_t{350} << 20}) {
    SCOPED_TRACE("killed after " + std::to_string(KilledAfter >> 20) + " MiB of n");
    Started Run = StartStopping(Forgepatch, {"-q", "o", "n", "current.zrk"}, Dir.Path(),
                                {.File = "n", .Byte = KilledAfter, .Pass = 1, .OrOnceRead = 2 * KilledAfter});
    EXPECT_TRUE(WaitUntilStopped(Run)) << "the run ended before it was killed";
    kill(Run.Pid, SIGKILL);
    EXPECT_EQ(WaitFor(Run).Status, 128 + SIGKILL);
    EXPECT_TRUE(fs::is_symlink(Dir / "current.zrk"));
    EXPECT_TRUE(fs::is_symlink(Dir / "links" / "mid.zrk"));
    EXPECT_EQ(ContentsOf(Dir / "out" / "v2.zrk"), "(no file)");
    // At most the run's hidden temporary file, beside the file to be.
    for (const std::string& Left : Listing(Dir / "out")) EXPECT_TRUE(IsTemporaryOf(Left, "v2.zrk")) << Left;
  }
  std::string Small = ModelPatch(Original, Modified);
  EXPECT_EQ(RunSilent(Forgepatch, {"-q", "small-o", "small-n", "current.zrk"}, Dir.Path()).Status, 0);
  EXPECT_TRUE(fs::is_symlink(Dir / "current.zrk"));
  EXPECT_EQ(ReadFile(Dir / "out" / "v2.zrk"), Small);
  EXPECT_EQ(Listing(Dir / "out"), std::set<std::string>{"v2.zrk"});
}

}  // namespace
