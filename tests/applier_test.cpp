// Fitpatch end to end: the command line, the header check, the records,
// and every refusal leaving the target as it was.
#include <gtest/gtest.h>

#include "harness.h"
#include "patches.h"
#include "texts.h"

namespace {

const std::string Target = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string DemoLine = "Patch Description : Demo" + Repeat(' ', 46) + "\n";

class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(Dir / "t", Target); }
  RunResult Apply(const std::string& Patch, std::vector<std::string> Args = {"t", "p"}) {
    WriteFile(Dir / "p", Patch);
    return Run(Args);
  }
  RunResult Run(const std::vector<std::string>& Args) { return RunSilent(Fitpatch, Args, Dir.Path()); }
  std::string TargetNow() { return ReadFile(Dir / "t"); }
  TempDir Dir;
};

class ApplierCommandLine : public ApplierTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(ApplierCommandLine, PrintsAndEndsAsTheRowSays) {
  const CommandLineCase& Case = GetParam();
  RunResult Result = Apply(Header("Demo") + Change(1, "XY"), Case.Args);
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, Case.Status);
  EXPECT_EQ(TargetNow(), Case.Status == 0 ? "0XY3" + Target.substr(4) : Target);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplierCommandLine,
    ::testing::Values(
        CommandLineCase{"NoWords", {}, ApplierUsage, 1},
        CommandLineCase{"OneName", {"t"}, ApplierUsage, 1},
        CommandLineCase{"OneBadOption", {"-x"}, ApplierUsage, 1},
        CommandLineCase{"UpperCaseQ", {"-Q", "t", "p"}, UnknownOption('Q') + ApplierUsage, 1},
        CommandLineCase{"LoneHyphenPrintsNul", {"t", "-", "p"}, UnknownOption('\0') + ApplierUsage, 1},
        CommandLineCase{"DoubleHyphen", {"--q", "t", "p"}, UnknownOption('-') + ApplierUsage, 1},
        CommandLineCase{"DescriptionIsNoOptionHere", {"-d", "t", "p"}, UnknownOption('d') + ApplierUsage, 1},
        CommandLineCase{"ThirdName", {"t", "p", "x"}, TooMuch + ApplierUsage, 1},
        CommandLineCase{"ThirdNameBeforeBadOption", {"t", "p", "x", "-Z"}, TooMuch + ApplierUsage, 1},
        CommandLineCase{"QuietDoesNotSilenceFaults", {"-q", "t", "p", "x"}, TooMuch + ApplierUsage, 1},
        CommandLineCase{"OptionsTookTheNamesWords", {"-q", "t"}, ApplierUsage, 1},
        CommandLineCase{"PlainRun", {"t", "p"}, ApplierBanner + DemoLine + Patching, 0},
        CommandLineCase{"QuietBetweenNames", {"t", "-q", "p"}, "", 0},
        CommandLineCase{"QuietLast", {"t", "p", "-q"}, "", 0},
        CommandLineCase{"QuietTwiceWithMoreLetters", {"-q", "-quiet", "t", "p"}, "", 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct HeaderCase {
  const char* Name;
  std::string Patch;
  std::string Output;  // after the banner
  int Status;
};
void PrintTo(const HeaderCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ApplierHeader : public ApplierTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ApplierHeader, IsCheckedBeforeAnythingIsWritten) {
  const HeaderCase& Case = GetParam();
  RunResult Result = Apply(Case.Patch);
  EXPECT_EQ(Result.Output, ApplierBanner + Case.Output);
  EXPECT_EQ(Result.Status, Case.Status);
  EXPECT_EQ(TargetNow(), Target);
}

const std::string NoPatch = "This is *NO* ZRK-Patchfile...\n";
const std::string Record = Change(0, "new");

INSTANTIATE_TEST_SUITE_P(
    Table, ApplierHeader,
    ::testing::Values(
        HeaderCase{"Empty", "", NoPatch, 1},
        HeaderCase{"ShortSignature", "ZRK1", NoPatch, 1},
        HeaderCase{"WrongSignature", "ZRK11" + Header().substr(5) + Record, NoPatch, 1},
        HeaderCase{"LowerCaseSignature", "zrk10" + Header().substr(5) + Record, NoPatch, 1},
        HeaderCase{"EncodingMethodOne", "ZRK10\x01" + Header().substr(6) + Record,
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

class ApplierRecords : public ApplierTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ApplierRecords, AreWrittenInPatchOrder) {
  const RecordCase& Case = GetParam();
  RunResult Result = Apply(Header("Demo") + Case.Records);
  EXPECT_EQ(Result.Output, ApplierBanner + DemoLine + Patching);
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(Hex(TargetNow()), Hex(Case.Result));
}

// Target with Bytes written at Offset, growing it where needed (with zeros
// in any gap).
std::string Patched(std::size_t Offset, const std::string& Bytes, std::string Base = Target) {
  if (Base.size() < Offset + Bytes.size()) Base.resize(Offset + Bytes.size(), '\0');
  return Base.replace(Offset, Bytes.size(), Bytes);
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

class ApplierDamage : public ApplierTest, public ::testing::WithParamInterface<DamageCase> {};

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

TEST_F(ApplierTest, FilesThatCannotBeOpenedEndSilently) {
  fs::create_directory(Dir / "dir");
  WriteFile(Dir / "p", Header() + Change(0, "A"));
  for (const auto& Args : {std::vector<std::string>{"missing", "p"}, {"t", "missing"}, {"-q", "dir", "p"}}) {
    RunResult Result = Run(Args);
    EXPECT_EQ(Result.Output, "") << Args[0];
    EXPECT_EQ(Result.Status, 1) << Args[0];
  }
  EXPECT_EQ(TargetNow(), Target);
}

TEST_F(ApplierTest, ADirectoryAsPatchIsNoPatch) {
  fs::create_directory(Dir / "dir");
  RunResult Result = Run({"t", "dir"});
  EXPECT_EQ(Result.Output, ApplierBanner + NoPatch);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(TargetNow(), Target);
}

TEST_F(ApplierTest, RefusesToPatchThePatchItself) {
  std::string Patch = Header() + Change(0, "A");
  WriteFile(Dir / "p", Patch);
  fs::create_hard_link(Dir / "p", Dir / "p-link");
  for (const auto& Args : {std::vector<std::string>{"-q", "p", "p"}, {"-q", "p-link", "./p"}}) {
    RunResult Result = Run(Args);
    EXPECT_EQ(Result.Output, "Cannot patch " + Args[1] + " with itself: it is the same file as " + Args[2] + "\n");
    EXPECT_EQ(Result.Status, 1);
  }
  EXPECT_EQ(ReadFile(Dir / "p"), Patch);
}

TEST_F(ApplierTest, WritesThroughASymlinkedTarget) {
  fs::create_symlink("t", Dir / "link");
  EXPECT_EQ(Apply(Header() + Change(0, "L"), {"-q", "link", "p"}).Status, 0);
  EXPECT_TRUE(fs::is_symlink(Dir / "link"));
  EXPECT_EQ(TargetNow(), Patched(0, "L"));
}

TEST_F(ApplierTest, AFullDeviceIsAFailure) {
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  RunResult Result = Apply(Header() + Change(0, "A"), {"-q", "/dev/full", "p"});
  EXPECT_EQ(Result.Output, "Cannot write /dev/full: No space left on device\n");
  EXPECT_EQ(Result.Status, 1);
}

}  // namespace
