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

}  // namespace
