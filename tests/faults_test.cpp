// Both programs under failing systems and hostile input: inputs at the
// format's 2 GiB limit and unusual names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "patches.h"

namespace {

// Offsets run from 0 to 0x7fffffff, the largest signed 32-bit value, so 2147483648 bytes is the
// longest input. The shift starts from a 64-bit 1 because the result does not fit a 32-bit int.
constexpr std::int64_t Limit = std::int64_t{1} << 31;  // the longest input a patch can describe

// Makes a sparse file of Size bytes with Data written at Offset. False where
// the file system would store the zeros for real.
bool MakeSparse(const fs::path& Path, std::int64_t Size, std::int64_t Offset = 0, const std::string& Data = "") {
  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Fd < 0) return false;
  // Extending with ftruncate leaves a hole that reads as zeros, so only the block holding Data
  // should need real storage.
  bool Made = ftruncate(Fd, Size) == 0 &&
              (Data.empty() || pwrite(Fd, Data.data(), Data.size(), Offset) == static_cast<ssize_t>(Data.size()));
  struct stat Info;
  // st_blocks counts units of 512 bytes: a 2 GiB file passes only with less than 1 GiB allocated.
  Made = Made && fstat(Fd, &Info) == 0 && Info.st_blocks * 512 < Size / 2;
  close(Fd);
  return Made;
}

// Returns fewer than Count bytes at the end of the file and an empty string when opening or
// reading fails, so a failure shows up as a mismatch in the caller's comparison.
std::string ReadAt(const fs::path& Path, std::int64_t Offset, std::size_t Count) {
  std::string Bytes(Count, '\0');
  int Fd = open(Path.c_str(), O_RDONLY);
  ssize_t Got = pread(Fd, Bytes.data(), Count, Offset);
  close(Fd);
  Bytes.resize(Got < 0 ? 0 : static_cast<std::size_t>(Got));
  return Bytes;
}

class LargeFiles : public ::testing::Test {
 protected:
  TempDir Dir;
};

TEST_F(LargeFiles, TheLastPositionOfA2GiBInputMakesAPatchThatApplies) {
  // The inputs differ only in their last byte, at 2147483647. The patch is applied to a separate
  // zero-filled copy, which leaves "o" as it was.
  if (!MakeSparse(Dir / "o", Limit) || !MakeSparse(Dir / "n", Limit, Limit - 1, "Z") || !MakeSparse(Dir / "copy", Limit))
    GTEST_SKIP() << "this file system has no sparse files";
  RunResult Made = RunProgram(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path());
  EXPECT_EQ(Made.Output + Made.Errors, "");
  ASSERT_EQ(Made.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(Header() + Change(0x7fffffff, "Z")));

  RunResult Applied = RunProgram(Fitpatch, {"-q", "copy", "p"}, Dir.Path());
  EXPECT_EQ(Applied.Output + Applied.Errors, "");
  EXPECT_EQ(Applied.Status, 0);
  // An unchanged size shows that the last byte was replaced and nothing was appended.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(Dir / "copy")), Limit);
  // The explicit length 2 is needed because the expected text begins with a zero byte, where a
  // plain literal would end.
  EXPECT_EQ(ReadAt(Dir / "copy", Limit - 2, 2), std::string("\0Z", 2));
}

TEST_F(LargeFiles, LongerInputsAreRefused) {
  // One byte over the limit, with the sole difference at offset 2147483648, which a signed 32-bit
  // offset cannot hold.
  if (!MakeSparse(Dir / "o", Limit + 1) || !MakeSparse(Dir / "n", Limit + 1, Limit, "Z"))
    GTEST_SKIP() << "this file system has no sparse files";
  // An output file that already exists must survive the refusal.
  WriteFile(Dir / "p", "keep me");
  // The refusal must read the same with and without -q.
  for (const auto& Args : {std::vector<std::string>{"o", "n", "p"}, {"-q", "o", "n", "p"}}) {
    RunResult Result = RunProgram(Forgepatch, Args, Dir.Path());
    EXPECT_EQ(Result.Output, "Cannot take o: it is longer than 2147483648 bytes, the most a patch can describe\n");
    EXPECT_EQ(Result.Status, 1);
  }
  EXPECT_EQ(ReadFile(Dir / "p"), "keep me");
}

struct NameCase {
  const char* Name;
  std::string File;  // used for the original, and with suffixes for the rest
};
// GoogleTest calls this to show the parameter, so reports carry the readable name and not the raw
// bytes of File.
void PrintTo(const NameCase& Case, std::ostream* Out) { *Out << Case.Name; }

class HostileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostileNames, AreFilesLikeAnyOther) {
  TempDir Dir;
  std::string Base = GetParam().File;
  if (WindowsForbidsName(Base)) {
    SKIP_ON_WINDOWS("Windows forbids control characters and <>:\"|?* in names");
  }
  // An empty File stands for an absolute path, known only once Dir exists. Joining a folder with
  // an absolute path yields that path alone, so the Dir / Base expressions below work for both
  // kinds.
  if (Base.empty()) Base = (Dir.Path() / "absolute").string();
  WriteFile(Dir / Base, "original bytes");
  WriteFile(Dir / (Base + ".new"), "modified bytes");
  WriteFile(Dir / (Base + ".copy"), "original bytes");
  RunResult Made = RunProgram(Forgepatch, {"-q", Base, Base + ".new", Base + ".zrk"}, Dir.Path());
  ASSERT_EQ(Made.Status, 0);
  RunResult Applied = RunProgram(Fitpatch, {"-q", Base + ".copy", Base + ".zrk"}, Dir.Path());
  ASSERT_EQ(Applied.Status, 0);
  EXPECT_EQ(Made.Output + Made.Errors + Applied.Output + Applied.Errors, "");
  EXPECT_EQ(ReadFile(Dir / (Base + ".copy")), "modified bytes");
}

// The long name has 250 characters, so adding ".copy" gives 255, the usual limit for one file
// name.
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
  RunResult Long = RunProgram(Forgepatch, {"-q", "o", "o", TooLong}, Dir.Path());
  EXPECT_EQ(Long.Output, "Cannot create " + TooLong + ": File name too long\n");
  EXPECT_EQ(Long.Status, 1);
  // Here "o" serves as target or as patch beside an unusable name, and the last check shows that
  // it kept its content.
  for (const auto& Args : {std::vector<std::string>{"", "o"}, {"o", ""}, {TooLong, "o"}}) {
    RunResult Applied = RunProgram(Fitpatch, Args, Dir.Path());
    EXPECT_EQ(Applied.Output, "");
    EXPECT_EQ(Applied.Status, 1);
  }
  EXPECT_EQ(ReadFile(Dir / "o"), "x");
}

}  // namespace
