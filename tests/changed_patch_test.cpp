// SPDX-License-Identifier: MIT
// A patch that another process changes between Fitpatch's check and its
// application, in ways beyond one byte: an offset that turns negative, two
// bytes that trade places, records added at its end. The run stops with
// status 1, and no byte that the check did not approve reaches the target.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

// Every byte of Now is the target's own or one that Patched holds there.
void ExpectOnlyApprovedBytes(const std::string& Now, const std::string& Original, const std::string& Patched) {
  ASSERT_LE(Now.size(), Patched.size());
  for (std::size_t i = 0; i < Now.size(); i++) {
    bool Own = i < Original.size() && Now[i] == Original[i];
    if (!Own && Now[i] != Patched[i]) {
      ADD_FAILURE() << "byte " << i << " is neither the target's own nor an approved record's";
      return;
    }
  }
}

// Applies p to t in Dir with the bytes At of p (as the fault library takes
// them: K1,K2,...) reading as To from their second read on, and expects the
// run to stop as one whose patch changed after its check.
void ExpectStoppedAsChanged(const TempDir& Dir, const TempDir& Log, const std::string& At, const std::string& To) {
  fs::remove(Log / "log");
  RunResult Result = RunPreloaded(Fitpatch, {"-q", "t", "p"}, Dir.Path(),
                                  {{"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / "p").string()},
                                   {"FAULTINJECT_ALTER_AT", At},
                                   {"FAULTINJECT_ALTER_TO", To},
                                   {"FAULTINJECT_LOG", (Log / "log").string()}});
  EXPECT_TRUE(fs::exists(Log / "log")) << "the patch was never read a second time there";
  EXPECT_EQ(Result.Output, ChangedMessage);
  EXPECT_EQ(Result.Status, 1);
}

// A long record whose bytes all differ, so that two of them can trade places.
std::string Distinct() {
  std::string Bytes;
  for (int i = 0; i < 255; i++) Bytes += static_cast<char>(i);
  return Bytes;
}

// The first three are written together; the last lies too far from them to
// join them, so they are written before it is read.
const std::vector<Put> Checked = {{0, "abc"}, {300, Distinct()}, {1000, "end"}, {30000, "far"}};
// Where they lie in the patch: the header, then 8, 260, 8 and 8 bytes.
constexpr std::size_t LongAt = 56 + 8, EndAt = LongAt + 260, FarAt = EndAt + 8;

struct Alteration {
  const char* Name;
  std::vector<std::size_t> At;  // bytes of the patch
  std::vector<int> To;          // what they read as in the application
};
void PrintTo(const Alteration& Case, std::ostream* Out) { *Out << Case.Name; }

class AlteredAfterTheCheck : public FaultTest, public ::testing::WithParamInterface<Alteration> {};

TEST_P(AlteredAfterTheCheck, StopsTheRunBeforeAnUnapprovedByte) {
  const Alteration& Case = GetParam();
  std::string Original(2000, 't'), Patched = Applied(Original, Checked), Patch = PatchOf(Checked);
  WriteFile(Dir / "t", Original);
  WriteFile(Dir / "p", Patch);
  std::string At, To;
  for (std::size_t i = 0; i < Case.At.size(); i++) {
    if (i > 0) At += ',', To += ',';
    At += std::to_string(Case.At[i]);
    To += std::to_string(Case.To[i]);
  }
  ExpectStoppedAsChanged(Dir, Log, At, To);
  ExpectOnlyApprovedBytes(ReadFile(Dir / "t"), Original, Patched);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlteredAfterTheCheck,
    ::testing::Values(
        // The top byte of the long record's offset, with a record after it.
        Alteration{"AnOffsetTurnsNegative", {LongAt + 3}, {0x80}},
        // Bytes 8 apart: in the same place of two words of the record, so
        // that a sum or an exclusive or of its words stays the same.
        Alteration{"TwoBytesTradePlaces", {LongAt + 5 + 16, LongAt + 5 + 24}, {24, 16}},
        Alteration{"TwoBytesTradePlacesInTheLastRecordOfAWrite", {EndAt + 5, EndAt + 7}, {'d', 'e'}},
        Alteration{"TwoBytesTradePlacesInTheLastRecord", {FarAt + 5, FarAt + 7}, {'r', 'f'}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Records added at the patch's end while it is applied, far from each other
// and from the rest: none of their bytes may reach the target.
TEST(ChangedPatch, RecordsAddedAfterTheCheckNeverReachTheTarget) {
  SKIP_ON_WINDOWS("these runs are stopped by Linux's signals");
  TempDir Dir;
  // 48 MiB of adjacent records: the check reads it once, the application
  // reads it again while it writes; the run is stopped 1 MiB into the
  // application. Under an emulator, where the library cannot stop it, the
  // harness stops it once Linux counts that much read: the size leaves a
  // wide margin before the end.
  constexpr std::int64_t Records = (std::int64_t{48} << 20) / 260;
  std::int64_t Size = WriteAdjacentRecords(Dir / "p", Records);
  constexpr std::int64_t Late[] = {std::int64_t{64} << 20, std::int64_t{96} << 20, std::int64_t{128} << 20};
  WriteFile(Dir / "t", "");
  Started Run = StartStopping(Fitpatch, {"-q", "t", "p"}, Dir.Path(),
                              {.File = "p", .Byte = 1 << 20, .OrOnceRead = Size + (1 << 20)});
  bool Stopped = WaitUntilStopped(Run);
  EXPECT_TRUE(Stopped) << "the run ended before it was well into the application";
  {
    std::ofstream Out(Dir / "p", std::ios::binary | std::ios::app);
    for (std::int64_t At : Late) Out << Change(static_cast<std::int32_t>(At), "late");
  }
  LetGo(Run);
  RunResult Result = WaitFor(Run);
  EXPECT_EQ(Result.Output, ChangedMessage);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_LE(static_cast<std::int64_t>(fs::file_size(Dir / "t")), Records * 255) << "the target grew past the approved records";
  for (std::int64_t At : Late) EXPECT_NE(ReadRange(Dir / "t", At, 4), "late") << "at " << At;
}

// Where a digest of the bytes read is weakest: the last bits it takes in,
// with nothing mixed after them. Each patch here is read in one piece; the
// changed byte ends its last record and, for the first two, the last 8-byte
// word of the records as well, counted from their start or from the changed
// record's data.
struct WeakSpot {
  const char* Name;
  std::vector<Put> Records;
  std::size_t At;  // the byte of the patch that changes
  int Flip;        // the bits that flip in it
};
void PrintTo(const WeakSpot& Case, std::ostream* Out) { *Out << Case.Name; }

class ChangedWhereADigestIsWeakest : public FaultTest, public ::testing::WithParamInterface<WeakSpot> {};

// The first record lies far from the last, so it is written before the last
// is read: what decides is whether the last one's change is seen in time.
TEST_P(ChangedWhereADigestIsWeakest, StopsTheRunBeforeTheChangedRecord) {
  const WeakSpot& Case = GetParam();
  std::string Original(40000, 't'), Patched = Applied(Original, Case.Records), Patch = PatchOf(Case.Records);
  ASSERT_LT(Case.At, Patch.size());
  WriteFile(Dir / "t", Original);
  WriteFile(Dir / "p", Patch);
  int To = static_cast<unsigned char>(Patch[Case.At]) ^ Case.Flip;
  ExpectStoppedAsChanged(Dir, Log, std::to_string(Case.At), std::to_string(To));
  ExpectOnlyApprovedBytes(ReadFile(Dir / "t"), Original, Patched);
}

// The records take 11 + 21 bytes in the first two rows, 8 + 12 in the last.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangedWhereADigestIsWeakest,
    ::testing::Values(
        WeakSpot{"TheTopBitOfTheLastWord", {{0, "abcdef"}, {30000, "0123456789abcdef"}}, 56 + 32 - 1, 0x80},
        WeakSpot{"TheTopBitOfAWordBeforeTheLast", {{0, "abcdef"}, {30000, "0123456789abcdef"}}, 56 + 24 - 1, 0x80},
        WeakSpot{"TheLastByteOfAPatchOfNoWholeWords", {{0, "abc"}, {30000, "farther"}}, 56 + 20 - 1, 0x20}),
    [](const auto& Info) { return std::string(Info.param.Name); });

class ChangedPatchFaults : public FaultTest {};

// A patch longer than 4 GiB, of fill records that repeat nothing (a hole
// of zeros) and one change record at its end, which changes after the
// check: past the first 4 GiB only the digest of the records tells. The run
// stops before that record reaches the target, which stays as it was.
TEST_F(ChangedPatchFaults, ALateChangeInAPatchOver4GiBNeverReachesTheTarget) {
  SKIP_UNLESS(Dir.Path(), SparseFiles, "sparse files, so a patch of 4 GiB cannot be made at once");
  constexpr std::int64_t Fills = ((std::int64_t{4} << 30) + (std::int64_t{16} << 20)) / 7;
  const std::int64_t RecordAt = 56 + Fills * 7;
  if (!MakeSparse(Dir / "p", RecordAt, 0, Header()))
    GTEST_SKIP() << "this file system would store the zeros of a 4 GiB patch";
  {
    std::ofstream Out(Dir / "p", std::ios::binary | std::ios::app);
    Out << Change(0, "end");
  }
  ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(Dir / "p")), RecordAt + 8);
  const std::string Original(100, 'x');
  WriteFile(Dir / "t", Original);
  ExpectStoppedAsChanged(Dir, Log, std::to_string(RecordAt + 7), std::to_string('E'));
  EXPECT_EQ(ReadFile(Dir / "t"), Original);
}

}  // namespace
