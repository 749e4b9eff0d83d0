// SPDX-License-Identifier: MIT
// A message that cannot be written (standard output a full device, or a
// terminal whose other side has hung up) is a fault like any other: the run
// fails before it leaves a patch or writes into the file to patch. With -q
// nothing is shown, so nothing fails, which also shows that a run with the
// fault-injection library loaded is otherwise a good one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "harness.h"
#include "model.h"

namespace {

struct StdoutCase {
  const char* Name;
  std::string Mode;  // FAULTINJECT_STDOUT
};
void PrintTo(const StdoutCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Whether a pseudo-terminal can be had here: a root without /dev/pts
// mounted (a bare build root) has /dev/ptmx but no terminal behind it.
bool PseudoTerminalsWork() {
  int Master = posix_openpt(O_RDWR | O_NOCTTY);
  if (Master < 0) return false;
  bool Works = false;
  if (unlockpt(Master) == 0) {
    const char* Name = ptsname(Master);
    int Slave = Name != nullptr ? open(Name, O_RDWR | O_NOCTTY) : -1;
    Works = Slave >= 0;
    if (Slave >= 0) close(Slave);
  }
  close(Master);
  return Works;
}

class BrokenStdout : public FaultTest, public ::testing::WithParamInterface<StdoutCase> {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    const char* Device = GetParam().Mode == "full" ? "/dev/full" : "/dev/ptmx";
    if (!IsSkipped() && !fs::is_character_file(Device)) GTEST_SKIP() << "no " << Device << " here";
    if (!IsSkipped() && GetParam().Mode == "hangup" && !PseudoTerminalsWork())
      GTEST_SKIP() << "no pseudo-terminal can be opened here (/dev/pts is not mounted)";
  }
  RunResult Run(const std::string& Program, const std::vector<std::string>& Args) {
    return RunPreloaded(Program, Args, Dir.Path(), {{"FAULTINJECT_STDOUT", GetParam().Mode}});
  }
};

TEST_P(BrokenStdout, MakesForgepatchFailWithoutAPatch) {
  std::string Original(600, '\0'), Modified(600, '\0');
  Modified[300] = 'x';
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  EXPECT_EQ(Run(Forgepatch, {"o", "n", "p"}).Status, 1);
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o"}));

  WriteFile(Dir / "p", "keep me");
  EXPECT_EQ(Run(Forgepatch, {"-d", "Title", "o", "n", "p"}).Status, 1);
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p"}));
  EXPECT_EQ(ContentsOf(Dir / "p"), "keep me");

  EXPECT_EQ(Run(Forgepatch, {"-q", "o", "n", "p"}).Status, 0);
  EXPECT_EQ(Hex(ContentsOf(Dir / "p")), Hex(ModelPatch(Original, Modified)));
}

TEST_P(BrokenStdout, MakesFitpatchFailBeforeItWrites) {
  std::string Patch = ModelPatch("tttt", "tAtt");
  WriteFile(Dir / "p", Patch);
  WriteFile(Dir / "t", "tttt");
  EXPECT_EQ(Run(Fitpatch, {"t", "p"}).Status, 1);
  EXPECT_EQ(ReadFile(Dir / "t"), "tttt");
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"p", "t"}));

  EXPECT_EQ(Run(Fitpatch, {"-q", "t", "p"}).Status, 0);
  EXPECT_EQ(ReadFile(Dir / "t"), "tAtt");
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokenStdout,
                         ::testing::Values(StdoutCase{"FullDevice", "full"}, StdoutCase{"HungUpTerminal", "hangup"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Standard output a file that takes only so many bytes (a file-size limit,
// as on a full disk): the last text that does not fit fails the run, be it
// "No Changes Found" or the end of the progress text.
TEST(MessagesOnAFullFile, TheLastTextThatDoesNotFitFailsTheRun) {
  SKIP_ON_WINDOWS("a file-size limit is Linux's");
  TempDir Dir, Out;  // apart, so that Dir holds only what the test and the program made
  WriteFile(Dir / "o", std::string(600, 'o'));
  WriteFile(Dir / "n", std::string(300, 'o') + "x" + std::string(299, 'o'));
  struct Case {
    const char* Name;
    std::string New;   // the modified input
    std::string Last;  // the end of what it prints, which does not fit
  };
  for (const Case& C : {Case{"no changes", "o", "No Changes Found\n"}, Case{"progress", "n", "Done\n"}}) {
    SCOPED_TRACE(C.Name);
    RunResult Whole = RunSilent(Forgepatch, {"o", C.New, "p"}, Dir.Path());
    ASSERT_EQ(Whole.Status, 0);
    ASSERT_GE(Whole.Output.size(), C.Last.size());
    ASSERT_EQ(Whole.Output.substr(Whole.Output.size() - C.Last.size()), C.Last);
    fs::remove(Dir / "p");
    for (std::size_t Short : {std::size_t{1}, C.Last.size()}) {
      int File = open((Out / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(File, 0);
      Launch How;
      How.Output = File;
      How.FileSizeLimit = Whole.Output.size() - Short;
      RunResult Cut = RunSilent(Forgepatch, {"o", C.New, "p"}, Dir.Path(), How);
      close(File);
      EXPECT_EQ(Cut.Status, 1) << Short << " bytes short";
      EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o"})) << Short << " bytes short";
    }
  }
}

}  // namespace
