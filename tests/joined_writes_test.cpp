// SPDX-License-Identifier: MIT
// Fitpatch joins a record to the write before it across a small gap,
// filling the gap with the file's own bytes. Whatever it joins, the file
// must come out as the records written one by one, in order, would leave
// it: the gaps unchanged, a later record over an earlier one, nothing read
// from beyond the end (a record past the end leaves zeros before it).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"

namespace {

struct JoinCase {
  const char* Name;
  std::size_t TargetLength;
  std::vector<Put> Records;
};
void PrintTo(const JoinCase& Case, std::ostream* Out) { *Out << Case.Name; }

class JoinedWrites : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinedWrites, LeaveTheFileAsOneWriteForEachRecord) {
  const JoinCase& Case = GetParam();
  std::mt19937_64 Random(Case.TargetLength);
  std::string Target = RandomBytes(Case.TargetLength, Random);
  TempDir Dir;
  WriteFile(Dir / "target", Target);
  WriteFile(Dir / "patch", PatchOf(Case.Records));
  RunResult Run = RunSilent(Fitpatch, {"-q", "target", "patch"}, Dir.Path());
  EXPECT_EQ(Run.Output, "");
  ASSERT_EQ(Run.Status, 0);
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "target"), Applied(Target, Case.Records)), "");
}

// Records close after each other in a span of Length bytes from From: runs
// of 1 to 255 bytes, gaps of 1 to MaxGap bytes.
std::vector<Put> Crowded(std::int64_t From, std::int64_t Length, std::size_t MaxGap, unsigned Seed) {
  std::mt19937_64 Random(Seed);
  std::vector<Put> Records;
  for (std::int64_t At = From; At < From + Length;) {
    std::string Bytes = RandomBytes(1 + Random() % 255, Random);
    Records.push_back({At, Bytes});
    At += static_cast<std::int64_t>(Bytes.size() + 1 + Random() % MaxGap);
  }
  return Records;
}

std::string Text(std::size_t Count, char Byte) { return std::string(Count, Byte); }

INSTANTIATE_TEST_SUITE_P(
    Table, JoinedWrites,
    ::testing::Values(
        JoinCase{"GapsOfOneByteUpToBeyondTheLargestJoined",
                 200000,
                 {{1000, Text(10, 'a')},
                  {1011, Text(5, 'b')},
                  {5000, Text(3, 'c')},
                  {5003 + 16384, Text(2, 'd')},
                  {5005 + 2 * 16384 + 1, Text(1, 'e')},
                  {150000, Text(255, 'f')}}},
        JoinCase{"ALaterRecordOverAnEarlierOneAfterAGap",
                 4000,
                 {{100, Text(10, 'a')}, {120, Text(10, 'b')}, {115, Text(10, 'c')}, {140, Text(5, 'd')}, {90, Text(3, 'e')}}},
        JoinCase{"AGapThatReachesPastTheEndIsNotRead",
                 1000,
                 {{990, Text(5, 'a')}, {1003, Text(2, 'b')}, {1010, Text(1, 'c')}}},
        JoinCase{"RecordsThatGrowTheFileThenFollowAGap",
                 1000,
                 {{900, Text(100, 'a')}, {1000, Text(255, 'b')}, {1300, Text(10, 'c')}, {1320, Text(10, 'd')},
                  {1200, Text(3, 'e')}, {1260, Text(1, 'f')}}},
        JoinCase{"FillRecordsInAndAcrossGaps",
                 10000,
                 {{100, "", 'x', 50}, {200, Text(4, 'a')}, {210, "", 'y', 0}, {220, "", 'z', 255}, {400, "", 'w', 10}}},
        JoinCase{"CrowdedRecordsOverMoreThanTheWriteBuffer", 3 << 20, Crowded(1000, (3 << 20) - 2000, 300, 1)},
        JoinCase{"CrowdedRecordsRunOnPastTheEnd", 300000, Crowded(250000, 100000, 40, 2)}),
    [](const ::testing::TestParamInfo<JoinCase>& Info) { return std::string(Info.param.Name); });

}  // namespace

namespace {

// Two runs that apply different patches to one file at once take turns:
// each joins its records across the gaps between them, putting back the
// gap bytes it read, which would undo the other run's records there if
// both wrote at the same time. Records of the two interleave everywhere;
// every round, both patches must be whole in the file.
TEST(JoinedWrites, TwoRunsOnOneFileBothLand) {
  constexpr std::size_t Length = 4 << 20;
  constexpr std::size_t Step = 100;
  std::mt19937_64 Random(24);
  std::string Target = RandomBytes(Length, Random);
  std::vector<Put> First, Second;
  for (std::size_t At = 0; At + 1 < Length; At += Step) {
    bool Odd = At / Step % 2 != 0;
    (Odd ? Second : First).push_back({static_cast<std::int64_t>(At), std::string(1, Odd ? 'S' : 'F')});
  }
  std::string Wanted = Applied(Applied(Target, First), Second);
  TempDir Dir;
  WriteFile(Dir / "first.zrk", PatchOf(First));
  WriteFile(Dir / "second.zrk", PatchOf(Second));
  for (int Round = 0; Round < 20; Round++) {
    WriteFile(Dir / "target", Target);
    Started One = StartProgram(Fitpatch, {"-q", "target", "first.zrk"}, Dir.Path());
    Started Two = StartProgram(Fitpatch, {"-q", "target", "second.zrk"}, Dir.Path());
    EXPECT_EQ(WaitFor(One).Status, 0);
    EXPECT_EQ(WaitFor(Two).Status, 0);
    ASSERT_EQ(FirstDifference(ReadFile(Dir / "target"), Wanted), "") << "round " << Round;
  }
}

}  // namespace
