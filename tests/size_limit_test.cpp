// SPDX-License-Identifier: MIT
// The 2 GiB limit: a patch names positions up to 2^31 - 1, so inputs of
// 2147483648 bytes make a patch that applies, and longer ones are refused
// before anything is created. The inputs are sparse files.
#include <gtest/gtest.h>

#include "harness.h"
#include "model.h"

namespace {

// Runs both programs on sparse inputs at the limit and one byte past it. The accepting tests make
// a patch with Forgepatch, compare it byte for byte with one built by hand, then let Fitpatch
// apply it to a separate copy, so each program is checked on its own. The refusing tests put a
// file under the output's name first and expect it unchanged after the failure.
constexpr std::int64_t Limit = std::int64_t{1} << 31;  // the longest input a patch can describe

class LargeFiles : public ::testing::Test {
 protected:
  TempDir Dir;
};

TEST_F(LargeFiles, TheLastPositionOfA2GiBInputMakesAPatchThatApplies) {
  if (!MakeSparse(Dir / "o", Limit) || !MakeSparse(Dir / "n", Limit, Limit - 1, "Z") || !MakeSparse(Dir / "copy", Limit))
    GTEST_SKIP() << "this file system has no sparse files";
  RunResult Made = RunProgram(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path());
  EXPECT_EQ(Made.Output + Made.Errors, "");
  ASSERT_EQ(Made.Status, 0);
  // The only difference is at Limit - 1 = 2147483647 = 0x7fffffff, so the whole patch is the
  // header and one record of one byte.
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(Header() + Change(0x7fffffff, "Z")));

  RunResult Applied = RunProgram(Fitpatch, {"-q", "copy", "p"}, Dir.Path());
  EXPECT_EQ(Applied.Output + Applied.Errors, "");
  EXPECT_EQ(Applied.Status, 0);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(Dir / "copy")), Limit);
  // The length 2 is needed: built from the bare literal, the string would end at the leading zero
  // byte and be empty.
  EXPECT_EQ(ReadRange(Dir / "copy", Limit - 2, 2), std::string("\0Z", 2));
}

// With -g the tail's last record names the last position too.
TEST_F(LargeFiles, AModifiedFileGrownTo2GiBMakesAPatchThatApplies) {
  if (!MakeSparse(Dir / "o", Limit - 10) || !MakeSparse(Dir / "n", Limit, Limit - 1, "Z") ||
      !MakeSparse(Dir / "copy", Limit - 10))
    GTEST_SKIP() << "this file system has no sparse files";
  RunResult Made = RunProgram(Forgepatch, {"-g", "-q", "o", "n", "p"}, Dir.Path());
  EXPECT_EQ(Made.Output + Made.Errors, "");
  ASSERT_EQ(Made.Status, 0);
  // The tail starts at the old length, 2^31 - 10 = 0x7ffffff6; nine zeros fill it up to 0x7ffffffe
  // and Z lands on 0x7fffffff.
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(Header() + Change(0x7ffffff6, Repeat('\0', 9) + "Z")));

  RunResult Applied = RunProgram(Fitpatch, {"-q", "copy", "p"}, Dir.Path());
  EXPECT_EQ(Applied.Output + Applied.Errors, "");
  EXPECT_EQ(Applied.Status, 0);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(Dir / "copy")), Limit);
  EXPECT_EQ(ReadRange(Dir / "copy", Limit - 2, 2), std::string("\0Z", 2));
}

TEST_F(LargeFiles, LongerInputsAreRefused) {
  if (!MakeSparse(Dir / "o", Limit + 1) || !MakeSparse(Dir / "n", Limit + 1, Limit, "Z"))
    GTEST_SKIP() << "this file system has no sparse files";
  WriteFile(Dir / "p", "keep me");
  for (const auto& Args : {std::vector<std::string>{"o", "n", "p"}, {"-q", "o", "n", "p"}}) {
    RunResult Result = RunProgram(Forgepatch, Args, Dir.Path());
    // Both inputs are one byte too long, yet only o is named, and without -q no banner comes
    // before the message.
    EXPECT_EQ(Result.Output, "Cannot take o: it is longer than 2147483648 bytes, the most a patch can describe\n");
    EXPECT_EQ(Result.Status, 1);
  }
  EXPECT_EQ(ReadFile(Dir / "p"), "keep me");
}

TEST_F(LargeFiles, AModifiedFileGrownPastTheLimitIsRefused) {
  if (!MakeSparse(Dir / "n", Limit + 1, Limit, "Z")) GTEST_SKIP() << "this file system has no sparse files";
  // With o this short, only the length of n can cause the refusal.
  WriteFile(Dir / "o", "small");
  WriteFile(Dir / "p", "keep me");
  RunResult Result = RunProgram(Forgepatch, {"-g", "-q", "o", "n", "p"}, Dir.Path());
  EXPECT_EQ(Result.Output, "Cannot take n: it is longer than 2147483648 bytes, the most a patch can describe\n");
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(ReadFile(Dir / "p"), "keep me");
}

}  // namespace
