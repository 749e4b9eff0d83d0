// SPDX-License-Identifier: MIT
// Both programs started the way scripts and careless users start them:
// with standard streams closed, and with the patch written to standard
// output, a pipe or a file. Linux only: it needs /dev/stdout and closed
// descriptors in the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "harness.h"
#include "model.h"
#include "sample_pair.h"

namespace {

#ifdef __linux__

class Surroundings : public SamplePairTest {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("these runs close descriptors of the child and name /dev/stdout: Linux programs only");
    SamplePairTest::SetUp();
  }
};

// ---- standard streams --------------------------------------------------------

TEST_F(Surroundings, ClosedStandardStreamsNeverBecomeAFileOfTheRun) {
  for (std::vector<int> Closed : {std::vector<int>{1}, {0, 1, 2}, {2}}) {
    std::string Label = "closed:";
    for (int Fd : Closed) Label.append(1, ' ').append(std::to_string(Fd));
    WriteFile(Dir / "t", Original);
    Launch How;
    How.Closed = Closed;
    RunResult Applied = RunProgram(Fitpatch, {"t", "p"}, Dir.Path(), How);
    EXPECT_EQ(Applied.Status, 0) << Label;
    EXPECT_EQ(ReadFile(Dir / "t"), Modified) << Label;

    RunResult Made = RunProgram(Forgepatch, {"o", "n", "p2"}, Dir.Path(), How);
    EXPECT_EQ(Made.Status, 0) << Label;
    EXPECT_EQ(ReadFile(Dir / "p2"), Patch) << Label;
    EXPECT_EQ(ReadFile(Dir / "o"), Original) << Label;
  }
}

TEST_F(Surroundings, APatchWrittenToStandardOutputIsAllThatGoesThere) {
  // Not quiet, so that any progress text would land in the stream.
  for (const char* Name : {"/dev/stdout", "/proc/self/fd/1"}) {
    RunResult Made = RunProgram(Forgepatch, {"o", "n", Name}, Dir.Path());
    EXPECT_EQ(Made.Status, 0) << Name;
    EXPECT_EQ(Hex(Made.Output), Hex(Patch)) << Name;
  }
  // Without changes the stream still gets a patch, of the header alone.
  RunResult Same = RunProgram(Forgepatch, {"o", "o", "/dev/stdout"}, Dir.Path());
  EXPECT_EQ(Same.Status, 0);
  EXPECT_EQ(Hex(Same.Output), Hex(Header()));
}

TEST_F(Surroundings, APatchToAFileThatIsStandardOutputHoldsThePatchAlone) {
  int File = open((Dir / "out.zrk").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(File, 0);
  Launch How;
  How.Output = File;
  RunResult Made = RunProgram(Forgepatch, {"o", "n", "/dev/stdout"}, Dir.Path(), How);
  close(File);
  EXPECT_EQ(Made.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "out.zrk")), Hex(Patch));
}

// ---- scarce descriptors, and a library that writes to descriptor 2 ----------------

class ScarceSurroundings : public FaultTest, protected SamplePair {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped()) return;
    WriteInputs(Dir.Path());
    WriteFile(Dir / "p", Patch);
  }
};

// With only a few descriptors a run either works or fails saying why,
// before it has changed anything: no patch, an existing one as it was, the
// file to patch untouched.
TEST_F(ScarceSurroundings, TooFewDescriptorsWorkOrFailBeforeTheyChangeAnything) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their checks open descriptors of their own (a pipe to probe memory, the
  // threads' list at the end), and fail for want of them.
  GTEST_SKIP() << "not in a sanitizer build: its runtime needs descriptors that the limit leaves none of";
#endif
  for (rlim_t Limit : {4, 5, 6, 7}) {
    for (bool Existing : {false, true}) {
      SCOPED_TRACE("ulimit -n " + std::to_string(Limit) + (Existing ? ", over an existing output" : ""));
      fs::remove(Dir / "q");
      if (Existing) WriteFile(Dir / "q", "the old patch");
      std::set<std::string> After = Listing(Dir.Path());
      Launch How;
      How.Descriptors = Limit;
      RunResult Made = RunPreloadedWith(Forgepatch, {"-q", "o", "n", "q"}, Dir.Path(), {}, How);
      if (Made.Status == 0) {
        After.insert("q");
        EXPECT_EQ(Made.Output, "");
        EXPECT_EQ(Hex(ContentsOf(Dir / "q")), Hex(Patch));
      } else {
        EXPECT_EQ(Made.Status, 1);
        EXPECT_TRUE(Made.Output.rfind("Cannot ", 0) == 0 &&
                    Made.Output.find(": Too many open files\n") == Made.Output.size() - 22)
            << Made.Output;
        EXPECT_EQ(ContentsOf(Dir / "q"), Existing ? "the old patch" : "(no file)");
      }
      EXPECT_EQ(Listing(Dir.Path()), After) << "no temporary file stays";
    }
    WriteFile(Dir / "t", Original);
    Launch How;
    How.Descriptors = Limit;
    RunResult Applied = RunPreloadedWith(Fitpatch, {"-q", "t", "p"}, Dir.Path(), {}, How);
    EXPECT_TRUE(Applied.Status == 0 || Applied.Status == 1) << Applied.Status;
    EXPECT_EQ(ReadFile(Dir / "t"), Applied.Status == 0 ? Modified : Original) << "ulimit -n " << Limit;
  }
}

// Descriptor 2 closed at the start: whatever a library writes there must
// not land in a file of the run.
TEST_F(ScarceSurroundings, AClosedStandardErrorNeverBecomesAFileOfTheRun) {
  // A record far from the start of the target: noise written at its start
  // would show.
  std::string Target(5000, 't');
  std::string Wanted = WrittenAt(Target, 4000, "patched");
  WriteFile(Dir / "far.zrk", PatchOf({{4000, "patched"}}));
  for (bool Quiet : {true, false}) {
    SCOPED_TRACE(Quiet ? "quiet" : "not quiet");
    WriteFile(Dir / "t", Target);
    Launch How;
    How.Closed = {2};
    std::vector<std::string> Apply = {"t", "far.zrk"}, Make = {"o", "n", "q"};
    if (Quiet) {
      Apply.insert(Apply.begin(), "-q");
      Make.insert(Make.begin(), "-q");
    }
    // The log names descriptor 2's file at each write when it is not the
    // null device (and, in the pass without unnamed temporary files, the
    // refused opens).
    std::vector<std::pair<std::string, std::string>> Noisy = {{"FAULTINJECT_NOISE", "1"},
                                                              {"FAULTINJECT_LOG", (Log / "log").string()}};
    fs::remove(Log / "log");
    RunResult Applied = RunPreloadedWith(Fitpatch, Apply, Dir.Path(), Noisy, How);
    EXPECT_EQ(Applied.Status, 0);
    EXPECT_EQ(ReadFile(Dir / "t"), Wanted);
    EXPECT_EQ(ContentsOf(Log / "log").find("descriptor-2"), std::string::npos) << "Fitpatch: " << ContentsOf(Log / "log");
    fs::remove(Log / "log");
    RunResult Made = RunPreloadedWith(Forgepatch, Make, Dir.Path(), Noisy, How);
    EXPECT_EQ(Made.Status, 0);
    EXPECT_EQ(ContentsOf(Log / "log").find("descriptor-2"), std::string::npos) << "Forgepatch: " << ContentsOf(Log / "log");
    EXPECT_EQ(Hex(ContentsOf(Dir / "q")), Hex(Patch));
    EXPECT_EQ(ReadFile(Dir / "o"), Original);
    EXPECT_EQ(ReadFile(Dir / "n"), Modified);
  }
}

#endif  // __linux__

}  // namespace
