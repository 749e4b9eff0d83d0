// SPDX-License-Identifier: MIT
// Reads that give fewer bytes than asked for, as FUSE and network file
// systems may in the middle of a file: both programs go on reading where
// the short read ended, and make the right patch or the right target,
// never with bytes from the wrong place.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "scanner.h"

namespace {

class ShortReads : public FaultTest {
 protected:
  std::vector<std::pair<std::string, std::string>> ShortOn(const std::string& File) {
    fs::remove(Log / "log");
    return {{"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / File).string()},
            {"FAULTINJECT_SHORT_READ", "1000"},
            {"FAULTINJECT_LOG", (Log / "log").string()}};
  }
};

TEST_F(ShortReads, TheMakerReadsOnWhereTheyEnded) {
  std::mt19937_64 Random(29);
  std::string Original = RandomBytes(3 * ChunkLength + 777, Random), Modified = Original;
  for (std::size_t At = 13; At < Modified.size(); At += 997) Modified[At] = static_cast<char>(~Modified[At]);
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  RunResult Result = RunPreloaded(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path(), ShortOn("[on]"));
  EXPECT_TRUE(fs::exists(Log / "log")) << "no read was cut short";
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(FirstDifference(ContentsOf(Dir / "p"), ModelPatch(Original, Modified)), "");
}

// The applier reads the target's bytes between nearby records, to write
// them back with the records in one write.
TEST_F(ShortReads, TheApplierFillsTheGapsBetweenRecordsWithTheFilesOwnBytes) {
  std::mt19937_64 Random(31);
  std::vector<Put> Records;
  for (std::int64_t At = 100; At < 600000; At += 5000 + static_cast<std::int64_t>(Random() % 9000))
    Records.push_back({At, RandomBytes(1 + Random() % 255, Random)});
  std::string Original = RandomBytes(700000, Random);
  WriteFile(Dir / "t", Original);
  WriteFile(Dir / "p", PatchOf(Records));
  RunResult Result = RunPreloaded(Fitpatch, {"-q", "t", "p"}, Dir.Path(), ShortOn("t"));
  EXPECT_TRUE(fs::exists(Log / "log")) << "no read was cut short";
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "t"), Applied(Original, Records)), "");
}

// A read error right after a short read: the bytes that came are no
// excuse for the ones that did not. Each program fails with the error, the
// maker leaving no patch, the applier (still in its check) no change.
TEST_F(ShortReads, AnErrorRightAfterAShortReadFailsTheRun) {
  std::mt19937_64 Random(37);
  std::string Original = RandomBytes(2 * ChunkLength + 333, Random), Modified = Original;
  for (std::size_t At = 5; At < Modified.size(); At += 7) Modified[At] = static_cast<char>(~Modified[At]);
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  WriteFile(Dir / "t", Original);
  // Several reads of the patch: the header's, then 64 KiB at a time.
  WriteFile(Dir / "p", ModelPatch(Original, Modified));
  ASSERT_GT(fs::file_size(Dir / "p"), 3u << 16);
  struct {
    std::string Program;
    std::vector<std::string> Args;
    std::string File;
    int Skip;  // reads of the file that go well, the last of them short
  } Cases[] = {{Forgepatch, {"-q", "o", "n", "new"}, "o", 3}, {Fitpatch, {"-q", "t", "p"}, "p", 2}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.File);
    std::vector<std::pair<std::string, std::string>> Variables = ShortOn(Case.File);
    Variables.insert(Variables.end(), {{"FAULTINJECT_CALL", "read"}, {"FAULTINJECT_SKIP", std::to_string(Case.Skip)}});
    RunResult Result = RunPreloaded(Case.Program, Case.Args, Dir.Path(), Variables);
    std::string Logged = ContentsOf(Log / "log");
    EXPECT_NE(Logged.find("read " + (fs::canonical(Dir.Path()) / Case.File).string()), std::string::npos) << Logged;
    EXPECT_EQ(Result.Output, "Cannot read " + Case.File + ": Input/output error\n");
    EXPECT_EQ(Result.Status, 1);
  }
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p", "t"}));
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "t"), Original), "");
}

// An input cut by another process during the scan, by less than one read,
// near its end: its last read comes back short but not empty, and the run
// fails as for any other change of length.
TEST(CutNearTheEnd, AnInputCutByLessThanOneReadIsAFailure) {
  SKIP_ON_WINDOWS("these runs are stopped by Linux's signals");
  constexpr std::int64_t Limit = std::int64_t{1} << 31;
  TempDir Dir;
  if (!MakeSparse(Dir / "o", Limit) || !MakeSparse(Dir / "n", Limit, Limit - 300, "changed near the end"))
    GTEST_SKIP() << "this file system has no sparse files, so inputs of 2 GiB cannot be made at once";
  WriteFile(Dir / "p", "the old patch");
  // Stopped 64 MiB into n; under an emulator, where the library cannot
  // stop it, once Linux counts 64 MiB read, nearly 2 GiB before the end.
  Started Run = StartStopping(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path(),
                              {.File = "n", .Byte = 64 << 20, .Pass = 1, .OrOnceRead = 64 << 20});
  bool Stopped = WaitUntilStopped(Run);
  EXPECT_TRUE(Stopped) << "the run ended before it was well into the scan";
  EXPECT_EQ(truncate((Dir / "n").c_str(), Limit - 100), 0);
  LetGo(Run);
  RunResult Result = WaitFor(Run);
  EXPECT_EQ(Result.Output, "Cannot read n: its length changed while it was read\n");
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(ReadFile(Dir / "p"), "the old patch");
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p"}));
}

}  // namespace
