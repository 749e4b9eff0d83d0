// SPDX-License-Identifier: MIT
// Fitpatch's check of a patch and its writes: the header (the signature,
// the encoding method, the description shown), the records written in the
// order of the patch, and a damaged patch refused before anything is
// written, however far behind good records the damage stands.
#include <gtest/gtest.h>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

const std::string Target = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string DemoLine = "Patch Description : Demo" + Repeat(' ', 46) + "\n";

class Applying : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(Dir / "t", Target); }
  RunResult Apply(const std::string& Patch, std::vector<std::string> Args = {"t", "p"}) {
    WriteFile(Dir / "p", Patch);
    return RunSilent(Fitpatch, Args, Dir.Path());
  }
  std::string TargetNow() { return ReadFile(Dir / "t"); }
  TempDir Dir;
};

struct HeaderCase {
  const char* Name;
  std::string Patch;
  std::string Output;  // after the banner
  int Status;
};
void PrintTo(const HeaderCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ApplierHeader : public Applying, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ApplierHeader, IsCheckedBeforeAnythingIsWritten) {
  const HeaderCase& Case = GetParam();
  RunResult Result = Apply(Case.Patch);
  EXPECT_EQ(Result.Output, ApplierBanner + Case.Output);
  EXPECT_EQ(Result.Status, Case.Status);
  EXPECT_EQ(TargetNow(), Target);
}

const std::string NoPatch = "This is *NO* ZRK-Patchfile...\n";
const std::string GoodRecord = Change(0, "new");

INSTANTIATE_TEST_SUITE_P(
    Table, ApplierHeader,
    ::testing::Values(
        HeaderCase{"Empty", "", NoPatch, 1},
        HeaderCase{"ShortSignature", "ZRK1", NoPatch, 1},
        HeaderCase{"WrongSignature", "ZRK11" + Header().substr(5) + GoodRecord, NoPatch, 1},
        HeaderCase{"LowerCaseSignature", "zrk10" + Header().substr(5) + GoodRecord, NoPatch, 1},
        HeaderCase{"EncodingMethodOne", "ZRK10\x01" + Header().substr(6) + GoodRecord,
                   "Unknown or New Encoding Method\nCheck out the ZRK website for updates...", 1},
        HeaderCase{"HeaderOnly", Header("Demo"), DemoLine + Patching, 0},
        HeaderCase{"NoDescription", Header(), "Patch Description : " + Repeat(' ', 50) + "\n" + Patching, 0},
        HeaderCase{"ZeroInTheDescription", Header(std::string("0123456789\0tail", 15)).substr(0, 16) + '\0' + Repeat(' ', 39),
                   "Patch Description : 0123456789\n" + Patching, 0},
        HeaderCase{"SignatureOnly", "ZRK10", "Patch Description : \n" + Patching, 0},
        HeaderCase{"CutInsideTheDescription", std::string("ZRK10\0Dem", 9), "Patch Description : Dem\n" + Patching, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct RecordCase {
  const char* Name;
  std::string Records;
  std::string Result;  // the target afterwards
};
void PrintTo(const RecordCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ApplierRecords : public Applying, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ApplierRecords, AreWrittenInPatchOrder) {
  const RecordCase& Case = GetParam();
  RunResult Result = Apply(Header("Demo") + Case.Records);
  EXPECT_EQ(Result.Output, ApplierBanner + DemoLine + Patching);
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(Hex(TargetNow()), Hex(Case.Result));
}

std::string Patched(std::size_t Offset, const std::string& Bytes, const std::string& Base = Target) {
  return WrittenAt(Base, Offset, Bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplierRecords,
    ::testing::Values(
        RecordCase{"Change", Change(3, "ABC"), Patched(3, "ABC")},
        RecordCase{"Fill", Fill(32, '\xff', 5), Patched(32, Repeat('\xff', 5))},
        RecordCase{"FillRepeatingNothing", Fill(5, '!', 0), Target},
        RecordCase{"LaterRecordWins", Change(2, "aaaa") + Change(3, "B") + Fill(5, '#', 1),
                   Patched(2, "aBa#")},
        RecordCase{"EarlierPositionAfterLater", Change(10, "late") + Change(0, "first"),
                   Patched(0, "first", Patched(10, "late"))},
        RecordCase{"AdjacentRecordsJoin", Change(0, Repeat('x', 255)) + Change(255, Repeat('y', 255)) + Change(510, "z"),
                   Repeat('x', 255) + Repeat('y', 255) + "z"},
        RecordCase{"AppendsAtTheEnd", Change(62, "END"), Target + "END"},
        RecordCase{"GrowsBeyondTheEnd", Change(70, "far"), Patched(70, "far")},
        RecordCase{"FillBeyondTheEnd", Fill(100, 'f', 3), Patched(100, "fff")},
        RecordCase{"Count255", Change(1, Repeat('m', 255)), Patched(1, Repeat('m', 255))},
        RecordCase{"OneTrailingByte", Change(0, "A") + "x", Patched(0, "A")},
        RecordCase{"ThreeTrailingBytes", Change(0, "A") + "xyz", Patched(0, "A")}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct DamageCase {
  const char* Name;
  std::string Records;
  std::string Message;  // after the progress text
};
void PrintTo(const DamageCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ApplierDamage : public Applying, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ApplierDamage, LeavesTheTargetByteForByteUnchanged) {
  const DamageCase& Case = GetParam();
  // Valid records come first: none of them may reach the target either.
  RunResult Result = Apply(Header("Demo") + Change(0, "AB") + Fill(40, '*', 9) + Case.Records);
  EXPECT_EQ(Result.Output, ApplierBanner + DemoLine + Patching + Case.Message);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(TargetNow(), Target);
}

const std::string Cut = "Cannot apply p: it ends inside a record, the patch is damaged\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ApplierDamage,
    ::testing::Values(
        DamageCase{"NegativeOffset", Change(-1, "Z") + Change(5, "later"), "Seek Failed\n"},
        DamageCase{"NegativeFillRepeatingNothing", Fill(-100, 'x', 0), "Seek Failed\n"},
        DamageCase{"LowestOffset", Change(INT32_MIN, "Z"), "Seek Failed\n"},
        DamageCase{"OffsetOnly", OffsetBytes(3), Cut},
        DamageCase{"DataMissing", OffsetBytes(3) + "\x05", Cut},
        DamageCase{"DataShort", OffsetBytes(3) + "\x05" "abcd", Cut},
        DamageCase{"FillByteMissing", OffsetBytes(3) + '\0', Cut},
        DamageCase{"RepeatCountMissing", OffsetBytes(3) + '\0' + 'x', Cut}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Applying, WritesThroughASymlinkedTarget) {
  SKIP_UNLESS(Dir.Path(), SymbolicLinks, "symbolic links");
  fs::create_symlink("t", Dir / "link");
  EXPECT_EQ(Apply(Header() + Change(0, "L"), {"-q", "link", "p"}).Status, 0);
  EXPECT_TRUE(fs::is_symlink(Dir / "link"));
  EXPECT_EQ(TargetNow(), Patched(0, "L"));
}

// The patch is read 64 KiB at a time after its header; a record is parsed
// once it lies whole in the buffer. A 255-byte record that ends exactly
// where a full read ends, or starts 259 bytes before (so that it is cut by
// the read), must apply like any other, as must the records after it.
TEST(ApplyingAtTheReadEdges, RecordsAtTheEndOfAFullReadApply) {
  constexpr std::size_t Read = 1 << 16;
  for (std::size_t Before : {Read - 260, Read - 259, Read - 261, Read - 255}) {
    SCOPED_TRACE("the 255-byte record starts " + std::to_string(Read - Before) + " bytes before the end of the read");
    // Before bytes of records: a fill, 255-byte changes, and a change that
    // takes what is left (6 to 265 bytes, split in two where it is long).
    std::vector<Put> Records = {{0, "", 'F', 200}};
    std::size_t Used = 7;
    std::int64_t At = 300;
    auto Add = [&](std::size_t Length) {  // a change record of Length bytes in the patch
      Records.push_back({At, Repeat(static_cast<char>('a' + Records.size() % 26), Length - 5)});
      Used += Length;
      At += 300;
    };
    while (Before - Used >= 260 + 6) Add(260);
    if (Before - Used > 260) Add(130);
    Add(Before - Used);
    ASSERT_EQ(Used, Before);
    std::string Edge;
    for (int i = 0; i < 255; i++) Edge += static_cast<char>(i);
    std::int64_t EdgeOffset = At;
    Records.push_back({At, Edge});
    At += 300;
    // More of both kinds after it, across the next reads.
    for (int i = 0; i < 600; i++) {
      Records.push_back({At, Repeat(static_cast<char>('A' + i % 26), 1 + (i * 7) % 255)});
      At += 270;
      if (i % 3 == 0) Records.push_back({At - 20, "", 'f', static_cast<unsigned>(i % 256)});
    }
    std::string Patch = PatchOf(Records);
    ASSERT_EQ(Patch.substr(Header().size() + Before, 260), Change(static_cast<std::int32_t>(EdgeOffset), Edge));
    TempDir Dir;
    std::string Original(static_cast<std::size_t>(At) + 1000, 't');
    WriteFile(Dir / "t", Original);
    WriteFile(Dir / "p", Patch);
    RunResult Result = RunSilent(Fitpatch, {"-q", "t", "p"}, Dir.Path());
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(FirstDifference(ReadFile(Dir / "t"), Applied(Original, Records)), "");
  }
}

}  // namespace
