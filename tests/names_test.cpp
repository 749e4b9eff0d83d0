// SPDX-License-Identifier: MIT
// Names of every kind are files like any other: absolute, with blanks,
// line breaks, quotes, bytes that are not UTF-8, long ones and paths of more
// than 255 characters; an empty or overlong name fails with a reason.
#include <gtest/gtest.h>

#include "harness.h"
#include "model.h"

namespace {

// One row stands for four files: the original under the plain name, and the modified file, the
// copy to patch and the patch itself under the name plus a suffix.
struct NameCase {
  const char* Name;
  std::string File;  // used for the original, and with suffixes for the rest
};
void PrintTo(const NameCase& Case, std::ostream* Out) { *Out << Case.Name; }

class HostileNames : public ::testing::TestWithParam<NameCase> {};

// A round trip: Forgepatch makes a patch from the first two files and Fitpatch applies it to a
// copy of the original, which must then equal the modified file. Both contents are 14 bytes long,
// as the maker needs equal lengths.
TEST_P(HostileNames, AreFilesLikeAnyOther) {
  TempDir Dir;
  std::string Base = GetParam().File;
  if (WindowsForbidsName(Base)) {
    SKIP_ON_WINDOWS("Windows forbids control characters and <>:\"|?* in names");
  }
  if (!FolderTakesName(Dir.Path(), Base)) GTEST_SKIP() << "this file system takes no such name";
  // The absolute path depends on the temporary folder, which does not exist yet when the table is
  // built, so its row leaves File empty and the name is made here.
  if (Base.empty()) Base = (Dir.Path() / "absolute").string();
  WriteFile(Dir / Base, "original bytes");
  WriteFile(Dir / (Base + ".new"), "modified bytes");
  WriteFile(Dir / (Base + ".copy"), "original bytes");
  RunResult Made = RunProgram(Forgepatch, {"-q", Base, Base + ".new", Base + ".zrk"}, Dir.Path());
  ASSERT_EQ(Made.Status, 0);
  RunResult Applied = RunProgram(Fitpatch, {"-q", Base + ".copy", Base + ".zrk"}, Dir.Path());
  ASSERT_EQ(Applied.Status, 0);
  // Joins both streams of both programs, so one check shows that neither printed anything.
  EXPECT_EQ(Made.Output + Made.Errors + Applied.Output + Applied.Errors, "");
  EXPECT_EQ(ReadFile(Dir / (Base + ".copy")), "modified bytes");
}

// The long name has 250 characters so that the longest suffix, ".copy", brings it to 255, the
// usual limit for one name.
INSTANTIATE_TEST_SUITE_P(Table, HostileNames,
                         ::testing::Values(NameCase{"Absolute", ""}, NameCase{"Spaces", "a disc image"},
                                           NameCase{"Newline", "line\nbreak"}, NameCase{"NotUtf8", "\xff\xfe\x80"},
                                           NameCase{"Quotes", "it's \"quoted\""}, NameCase{"Long", Repeat('n', 250)}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(HostileWords, EmptyAndOverlongNamesFailWithAReason) {
  TempDir Dir;
  WriteFile(Dir / "o", "x");
  std::string TooLong = Repeat('l', 5000);
  RunResult Empty = RunProgram(Forgepatch, {"-q", "", "o", "p"}, Dir.Path());
  EXPECT_EQ(Empty.Output, "Cannot open : No such file or directory\n");
  EXPECT_EQ(Empty.Status, 1);
  // The inputs are one and the same file, but a quiet run keeps a patch even without changes, so
  // the output name is still tried and its failure reported.
  RunResult Long = RunProgram(Forgepatch, {"-q", "o", "o", TooLong}, Dir.Path());
  EXPECT_EQ(Long.Output, "Cannot create " + TooLong + ": File name too long\n");
  EXPECT_EQ(Long.Status, 1);
  // Fitpatch takes the file to change first and the patch second, so the bad name is tried in both
  // places.
  for (const auto& Args : {std::vector<std::string>{"", "o"}, {"o", ""}, {TooLong, "o"}}) {
    RunResult Applied = RunProgram(Fitpatch, Args, Dir.Path());
    EXPECT_EQ(Applied.Output, "");
    EXPECT_EQ(Applied.Status, 1);
  }
  // "o" has served as input, target and patch by now and must still hold its one byte.
  EXPECT_EQ(ReadFile(Dir / "o"), "x");
}

TEST(LongNames, OfMoreThan255CharactersAreFilesLikeAnyOther) {
  TempDir Dir;
  fs::path Deep = Dir.Path();
  std::string Relative;
  for (int i = 0; i < 4; i++) {
    std::string Part = Repeat(static_cast<char>('a' + i), 100);
    Deep /= Part;
    Relative += Part + "/";
  }
  fs::create_directories(Deep);
  WriteFile(Deep / "o", "original bytes");
  WriteFile(Deep / "n", "modified bytes");
  ASSERT_GT(Relative.size(), 255u);
  EXPECT_EQ(RunSilent(Forgepatch, {"-q", "-d", "Demo", Relative + "o", Relative + "n", Relative + "p"}, Dir.Path()).Status, 0);
  // The first 8 bytes of the two texts differ at every position and the rest is equal, so the
  // patch is 56 bytes of header and one record of 5 + 8 bytes, 69 in all.
  EXPECT_EQ(Hex(ReadFile(Deep / "p")), Hex(ModelPatch("original bytes", "modified bytes", "Demo")));
}

}  // namespace
