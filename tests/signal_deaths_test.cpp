// SPDX-License-Identifier: MIT
// A run of Forgepatch ended by a signal dies of that signal, as the shell
// that started it must see (a loop around it stops on Ctrl-C), rather than
// exiting with a status that only looks like it; what it printed until
// then is there, and no patch is.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

constexpr std::int64_t Limit = std::int64_t{1} << 31;

class SignalDeaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Inputs = new TempDir;
    // 2 GiB with 8 MiB of changes: the scan takes long enough to be
    // interrupted in the middle.
    Sparse = MakeLongInputs(Inputs->Path(), Limit);
  }
  static void TearDownTestSuite() { delete Inputs; }
  void SetUp() override {
    SKIP_ON_WINDOWS("these runs are stopped and ended by Linux's signals");
    if (!Sparse) GTEST_SKIP() << "this file system has no sparse files, so inputs of 2 GiB cannot be made at once";
  }
  static TempDir* Inputs;
  static bool Sparse;
  TempDir Dir;
};
TempDir* SignalDeaths::Inputs = nullptr;
bool SignalDeaths::Sparse = false;

TEST_F(SignalDeaths, ARunEndedByASignalDiesOfItAfterItsProgressText) {
  const std::string Progress = MakerVersion + Credits + "Writing ZRK Header...Done\nComparing files: Finding Changes...";
  for (int Signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(Signal));
    WriteFile(Dir / "p", "the old patch");
    // Stopped 64 MiB into n, in the middle of the scan; under an emulator,
    // where the library cannot stop it, once Linux counts 64 MiB read.
    Started Run = StartStopping(Forgepatch, {(*Inputs / "o").string(), (*Inputs / "n").string(), "p"}, Dir.Path(),
                                {.File = (*Inputs / "n").string(), .Byte = 64 << 20, .Pass = 1, .OrOnceRead = 64 << 20});
    ASSERT_TRUE(WaitUntilStopped(Run)) << "the run ended before it was well into the scan";
    kill(Run.Pid, Signal);
    LetGo(Run);
    RunResult Result = WaitFor(Run);
    EXPECT_EQ(Result.Signal, Signal) << "exit status " << Result.Status;
    EXPECT_EQ(Result.Output, Progress);
    EXPECT_EQ(ReadFile(Dir / "p"), "the old patch");
    EXPECT_EQ(Listing(Dir.Path()), std::set<std::string>{"p"});
  }
}

// A signal while the complete patch goes to the disc, its last step before
// it takes the output's name: the run still ends as killed by that signal,
// but only once that step is over, so the whole patch stands under the name
// (an existing file replaced) and nothing else is left.
class SignalInTheLastStep : public FaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalInTheLastStep, LeavesTheCompletePatchInPlace) {
  const int Signal = GetParam();
  // Every byte changed: a patch of 16 MiB, long to sync.
  const std::string Original(16 << 20, '\0'), Modified(16 << 20, '\xa5');
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  const std::string Patch = ModelPatch(Original, Modified);
  fs::create_directory(Dir / "out");
  for (bool Existing : {false, true}) {
    SCOPED_TRACE(Existing ? "over an existing output" : "a new output");
    if (Existing) WriteFile(Dir / "out" / "p", "the old patch");
    // Stopped as it enters the fsync of the new file (unnamed, or under its
    // temporary name), before anything is synced.
    Started Run = StartStopping(Forgepatch, {"o", "n", "out/p"}, Dir.Path(), {.File = "out/*", .Call = "fsync"});
    ASSERT_TRUE(WaitUntilStopped(Run)) << "the run ended without syncing its patch";
    kill(Run.Pid, Signal);
    LetGo(Run);
    RunResult Result = WaitFor(Run);
    EXPECT_EQ(Result.Signal, Signal) << "exit status " << Result.Status;
    EXPECT_EQ(Result.Output, MakerRun);
    EXPECT_EQ(Result.Errors, "");
    EXPECT_EQ(FirstDifference(ContentsOf(Dir / "out" / "p"), Patch), "");
    EXPECT_EQ(Listing(Dir / "out"), std::set<std::string>{"p"});
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SignalInTheLastStep, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& Info) { return std::string(sigabbrev_np(Info.param)); });

}  // namespace
