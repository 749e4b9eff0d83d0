// SPDX-License-Identifier: MIT
// A run of Forgepatch that finds no change: it says so and leaves no patch,
// an existing file of the output's name included; with -q it keeps a patch
// of the header alone, so that a script always gets a file it can apply. A
// device as the output is never removed.
#include <gtest/gtest.h>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

class NoChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Dir / "o", Repeat('\0', 600));
    WriteFile(Dir / "same", Repeat('\0', 600));
  }
  RunResult Run(const std::vector<std::string>& Args) { return RunSilent(Forgepatch, Args, Dir.Path()); }
  bool Exists(const std::string& Name) { return fs::exists(fs::symlink_status(Dir / Name)); }
  TempDir Dir;
};

TEST_F(NoChanges, RemoveThePatchUnlessQuiet) {
  for (auto Pair : {std::pair{"o", "same"}, {"o", "o"}}) {
    RunResult Loud = Run({Pair.first, Pair.second, "p"});
    EXPECT_EQ(Loud.Output, MakerNoChanges);
    EXPECT_EQ(Loud.Status, 0);
    EXPECT_FALSE(Exists("p"));

    RunResult Quiet = Run({"-q", Pair.first, Pair.second, "p"});
    EXPECT_EQ(Quiet.Output, "");
    EXPECT_EQ(Quiet.Status, 0);
    EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(Header()));
    fs::remove(Dir / "p");
  }
}

TEST_F(NoChanges, InEmptyInputs) {
  WriteFile(Dir / "e1", "");
  WriteFile(Dir / "e2", "");
  EXPECT_EQ(Run({"e1", "e2", "p"}).Output, MakerNoChanges);
  EXPECT_FALSE(Exists("p"));
}

TEST_F(NoChanges, RemoveAnExistingOutputOutsideQuietMode) {
  WriteFile(Dir / "old.zrk", "old");
  RunResult Loud = Run({"o", "o", "old.zrk"});
  EXPECT_EQ(Loud.Output, MakerNoChanges);
  EXPECT_EQ(Loud.Status, 0);
  EXPECT_FALSE(Exists("old.zrk"));
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"o", "same"}));
}

TEST_F(NoChanges, IntoADeviceDoNotRemoveIt) {
  RunResult Result = Run({"o", "o", "/dev/null"});
  EXPECT_EQ(Result.Output, MakerNoChanges);
  EXPECT_EQ(Result.Status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
