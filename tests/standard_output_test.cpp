// SPDX-License-Identifier: MIT
// Forgepatch writing its patch to its own standard output, a pipe or a
// file: standard output then holds patch bytes and nothing else, and every
// message of the run goes to standard error, from the first to the last,
// whether the run fails before the output exists or after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "model.h"

namespace {

enum class Stream {
  Pipe,         // the harness's pipe
  File,         // a file in the test's folder, out.zrk
  FullDevice,   // /dev/full: every write fails
  SmallFile,    // out.zrk under a file-size limit that the patch exceeds
};

// Runs Forgepatch with Args and the output /dev/stdout, its standard output
// being Out. For a file, Output is the file's contents afterwards ("" when
// the file is gone).
RunResult RunTo(Stream Out, std::vector<std::string> Args, const TempDir& Dir) {
  Args.push_back("/dev/stdout");
  if (Out == Stream::Pipe) return RunProgram(Forgepatch, Args, Dir.Path());
  fs::path Target = Out == Stream::FullDevice ? fs::path("/dev/full") : Dir / "out.zrk";
  int Fd = open(Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(Fd, 0) << Target;
  Launch How;
  How.Output = Fd;
  if (Out == Stream::SmallFile) How.FileSizeLimit = 512;
  RunResult Run = RunProgram(Forgepatch, Args, Dir.Path(), How);
  close(Fd);
  Run.Output = fs::exists(Dir / "out.zrk") ? ReadFile(Dir / "out.zrk") : "";
  return Run;
}

class StandardOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("/dev/stdout names standard output on Linux only");
    WriteFile(Dir / "o", Repeat('o', 600));
    WriteFile(Dir / "n", Repeat('n', 600));
    WriteFile(Dir / "short", Repeat('n', 599));
    fs::create_directory(Dir / "folder");
  }
  TempDir Dir;
};

struct FailureCase {
  const char* Name;
  Stream Out;
  std::vector<std::string> Args;  // the words before the output's name
  std::string Errors;             // what standard error holds afterwards
};
void PrintTo(const FailureCase& Case, std::ostream* Out) { *Out << Case.Name; }

class FailedRunToStandardOutput : public StandardOutputTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRunToStandardOutput, SaysWhyOnStandardErrorAndLeavesNoBytesOnStandardOutput) {
  const FailureCase& Case = GetParam();
  RunResult Run = RunTo(Case.Out, Case.Args, Dir);
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Errors, Case.Errors);
  EXPECT_EQ(Hex(Run.Output), "");
}

const std::string NoSuchFile = "Cannot open missing: No such file or directory\n";
const std::string Mismatch = "Images doesnt match (length)!!\n";

INSTANTIATE_TEST_SUITE_P(
    Table, FailedRunToStandardOutput,
    ::testing::Values(
        // Before the output exists.
        FailureCase{"MissingInputToAPipe", Stream::Pipe, {"missing", "n"}, NoSuchFile},
        FailureCase{"MissingInputToAFile", Stream::File, {"missing", "n"}, NoSuchFile},
        FailureCase{"DifferentLengthsToAPipe", Stream::Pipe, {"o", "short"}, Mismatch},
        FailureCase{"DifferentLengthsToAFile", Stream::File, {"o", "short"}, Mismatch},
        // With -q the lengths differ silently, as they do for any output.
        FailureCase{"DifferentLengthsQuietly", Stream::Pipe, {"-q", "o", "short"}, ""},
        // With -g a shorter modified file is refused whatever -q says.
        FailureCase{"ShorterWithGrowQuietly", Stream::Pipe, {"-g", "-q", "o", "short"},
                    "Cannot make a patch of short: it is shorter than o, and a patch cannot shorten a file\n"},
        FailureCase{"InputThatCannotBeReadToAPipe", Stream::Pipe, {"folder", "n"},
                    "Cannot read folder: Is a directory\n"},
        FailureCase{"InputThatCannotBeReadToAFile", Stream::File, {"folder", "n"},
                    "Cannot read folder: Is a directory\n"},
        // After it: the header cannot be written, or the records exceed
        // the file-size limit (the file is then removed).
        FailureCase{"AFullDevice", Stream::FullDevice, {"o", "n"},
                    "Cannot write /dev/stdout: No space left on device\n"},
        FailureCase{"AFileThatReachesItsSizeLimit", Stream::SmallFile, {"o", "n"},
                    "Cannot write /dev/stdout: File too large\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& Info) { return std::string(Info.param.Name); });

// The patch of o against n: three records, cut at each multiple of 255.
std::string PatchOfONAgainstN() {
  return Header() + Change(0, Repeat('n', 255)) + Change(255, Repeat('n', 255)) + Change(510, Repeat('n', 90));
}

TEST_F(StandardOutputTest, ACompleteRunPutsThePatchThereAndNothingElseAnywhere) {
  for (Stream Out : {Stream::Pipe, Stream::File}) {
    RunResult Run = RunTo(Out, {"o", "n"}, Dir);
    EXPECT_EQ(Run.Status, 0);
    EXPECT_EQ(Hex(Run.Output), Hex(PatchOfONAgainstN()));
    EXPECT_EQ(Run.Errors, "");
  }
}

}  // namespace
