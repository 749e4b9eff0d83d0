// SPDX-License-Identifier: MIT
// Both programs started with little to work with: closed standard streams
// in a root with no null device, the fewest descriptors they can work with,
// names that lead into a FIFO, a patch that is a pipe beside a target that
// is missing. Each run works, or fails before it changes anything, and
// never waits for what cannot come.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "harness.h"
#include "sample_pair.h"
#include "texts.h"

namespace {

class ScarceStarts : public SamplePairTest {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("these runs close descriptors of the child and limit them: Linux programs only");
    SamplePairTest::SetUp();
  }
};

// Standard output closed, and no null device to open in its place: the
// program stops at once. Going on, it would take the next file it opens
// for its standard output and print its banner into it.
TEST_F(ScarceStarts, ClosedStandardStreamsWithoutANullDeviceStopTheRun) {
  SKIP_ON_ANOTHER_PROCESSOR("the emulator itself needs the devices");
  if (!CanEmptyDevices()) GTEST_SKIP() << "a mount namespace with an empty /dev needs root and namespaces";
  for (std::vector<int> Closed : {std::vector<int>{1}, {0, 1, 2}}) {
    std::string Label = "closed:";
    for (int Fd : Closed) Label.append(1, ' ').append(std::to_string(Fd));
    Launch How;
    How.Closed = Closed;
    How.EmptyDevices = true;
    WriteFile(Dir / "t", Original);
    RunResult Applied = RunProgram(Fitpatch, {"t", "p"}, Dir.Path(), How);
    EXPECT_EQ(Applied.Status, 1) << Label;
    EXPECT_EQ(ReadFile(Dir / "t"), Original) << Label;
    EXPECT_EQ(ReadFile(Dir / "p"), Patch) << Label;

    RunResult Made = RunProgram(Forgepatch, {"o", "n", "q"}, Dir.Path(), How);
    EXPECT_EQ(Made.Status, 1) << Label;
    EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p", "t"})) << Label;
    EXPECT_EQ(ReadFile(Dir / "o"), Original) << Label;
    EXPECT_EQ(ReadFile(Dir / "n"), Modified) << Label;
  }
}

// The fewest descriptors each program can work with: the three standard
// streams and the files it holds open at once (Forgepatch: both inputs and
// the patch; Fitpatch: the target and the patch). There it must work; one
// fewer, it fails before it changes anything. A descriptor it leaks fails
// the first.
TEST_F(ScarceStarts, TheFewestDescriptorsEachProgramCanWorkWith) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "not in a sanitizer build: its runtime needs descriptors of its own";
#endif
  SKIP_ON_ANOTHER_PROCESSOR("the emulator needs descriptors of its own");
  constexpr rlim_t MakerNeeds = 6, ApplierNeeds = 5;
  for (rlim_t Limit : {MakerNeeds - 1, MakerNeeds}) {
    SCOPED_TRACE("Forgepatch, ulimit -n " + std::to_string(Limit));
    WriteFile(Dir / "q", "the old patch");
    Launch How;
    How.Descriptors = Limit;
    RunResult Made = RunPreloadedWith(Forgepatch, {"-q", "o", "n", "q"}, Dir.Path(), {}, How);
    if (Limit == MakerNeeds) {
      EXPECT_EQ(Made.Output, "");
      EXPECT_EQ(Made.Status, 0);
      EXPECT_EQ(Hex(ReadFile(Dir / "q")), Hex(Patch));
    } else {
      EXPECT_EQ(Made.Output.substr(Made.Output.find(':') + 1), " Too many open files\n") << Made.Output;
      EXPECT_EQ(Made.Status, 1);
      EXPECT_EQ(ReadFile(Dir / "q"), "the old patch");
    }
    EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p", "q", "t"}));
  }
  for (rlim_t Limit : {ApplierNeeds - 1, ApplierNeeds}) {
    SCOPED_TRACE("Fitpatch, ulimit -n " + std::to_string(Limit));
    WriteFile(Dir / "t", Original);
    Launch How;
    How.Descriptors = Limit;
    RunResult Applied = RunPreloadedWith(Fitpatch, {"-q", "t", "p"}, Dir.Path(), {}, How);
    EXPECT_EQ(Applied.Output, "");
    EXPECT_EQ(Applied.Status, Limit == ApplierNeeds ? 0 : 1);
    EXPECT_EQ(ReadFile(Dir / "t"), Limit == ApplierNeeds ? Modified : Original);
  }
}

// A name below a FIFO is no name at all: refused at once, without a wait
// in an open of the FIFO for a writer that never comes.
TEST_F(ScarceStarts, AnOutputBelowAFifoIsRefusedAtOnce) {
  SKIP_UNLESS(Dir.Path(), Fifos, "FIFOs");
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0644), 0);
  for (bool Quiet : {true, false}) {
    std::vector<std::string> Args = {"o", "n", "fifo/p"};
    if (Quiet) Args.insert(Args.begin(), "-q");
    bool Hung = false;
    RunResult Result = WaitAtMost(StartProgram(Forgepatch, Args, Dir.Path()), 60, Hung);
    EXPECT_FALSE(Hung) << "the run waited in the FIFO";
    EXPECT_EQ(Result.Output, "Cannot create fifo/p: Not a directory\n");
    EXPECT_EQ(Result.Status, 1);
    EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"fifo", "n", "o", "p", "t"}));
  }
}

// A target that is missing is told first, silently, as always: the patch
// is not looked at, so a pipe there is neither read nor named.
TEST_F(ScarceStarts, AMissingTargetIsRefusedBeforeAPipeForThePatch) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  for (bool Quiet : {true, false}) {
    Launch How;
    How.Input = Pipe[0];
    std::vector<std::string> Args = {"missing", "/dev/stdin"};
    if (Quiet) Args.insert(Args.begin(), "-q");
    bool Hung = false;
    RunResult Result = WaitAtMost(StartProgram(Fitpatch, Args, Dir.Path(), How), 60, Hung);
    EXPECT_FALSE(Hung) << "the run waited for the pipe";
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(Result.Status, 1);
    EXPECT_FALSE(fs::exists(Dir / "missing"));
  }
  close(Pipe[0]);
  close(Pipe[1]);
}

}  // namespace
