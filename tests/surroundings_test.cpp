// Both programs started the way scripts and careless users start them:
// with standard streams closed, and with the patch written to standard
// output, a pipe or a file. Linux only: it needs /dev/stdout and closed
// descriptors in the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "harness.h"
#include "model.h"

namespace {

#ifdef __linux__

const std::string Original = "The original file, version one, with some bytes to change.";
const std::string Modified = "The original file, version TWO, with more bytes to change!";

class Surroundings : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("these runs close descriptors of the child and name /dev/stdout: Linux programs only");
    WriteFile(Dir / "o", Original);
    WriteFile(Dir / "n", Modified);
    WriteFile(Dir / "t", Original);
    WriteFile(Dir / "p", Patch);
  }
  TempDir Dir;
  const std::string Patch = ModelPatch(Original, Modified);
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

#endif  // __linux__

}  // namespace
