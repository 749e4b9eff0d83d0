// SPDX-License-Identifier: MIT
// The words of both programs: options anywhere among the names, told apart
// by their second letter, the usage text for too few names, and the first
// fault ending the examination. A run that the words refuse creates and
// touches nothing.
#include <gtest/gtest.h>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

// Each row runs Forgepatch once in a fresh folder that holds valid inputs o and n, so a failure
// can only come from the words of the row.
class MakerCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(MakerCommandLine, PrintsAndEndsAsTheRowSays) {
  const CommandLineCase& Case = GetParam();
  TempDir Dir;
  // The inputs differ in byte 1 alone, which gives a good run something to record.
  std::string Modified(600, '\0');
  Modified[1] = 'A';
  WriteFile(Dir / "o", std::string(600, '\0'));
  WriteFile(Dir / "n", Modified);
  RunResult Result = RunSilent(Forgepatch, Case.Args, Dir.Path());
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, Case.Status);
  // symlink_status does not follow links, so even a dangling link named p would count as something
  // that a refused run created.
  EXPECT_EQ(fs::exists(fs::symlink_status(Dir / "p")), Case.Status == 0) << "the patch exists exactly after a good run";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MakerCommandLine,
    ::testing::Values(
        CommandLineCase{"NoWords", {}, MakerUsage, 1},
        CommandLineCase{"OneName", {"o"}, MakerUsage, 1},
        CommandLineCase{"TwoWordsWithBadOption", {"-x", "o"}, MakerUsage, 1},
        CommandLineCase{"UpperCaseD", {"-D", "o", "n", "p"}, UnknownOption('D') + MakerUsage, 1},
        CommandLineCase{"UpperCaseQ", {"o", "-Q", "n", "p"}, UnknownOption('Q') + MakerUsage, 1},
        CommandLineCase{"LoneHyphenPrintsNul", {"o", "n", "p", "-"}, UnknownOption('\0') + MakerUsage, 1},
        CommandLineCase{"DoubleHyphen", {"--q", "o", "n", "p"}, UnknownOption('-') + MakerUsage, 1},
        CommandLineCase{"Digit", {"o", "n", "-1", "p"}, UnknownOption('1') + MakerUsage, 1},
        CommandLineCase{"FourthName", {"o", "n", "p", "x"}, TooMuch + MakerUsage, 1},
        CommandLineCase{"SlashWordIsAName", {"/o", "o", "n", "p"}, TooMuch + MakerUsage, 1},
        CommandLineCase{"FirstFaultEndsTheExamination", {"o", "n", "p", "x", "-Z"}, TooMuch + MakerUsage, 1},
        CommandLineCase{"BadOptionBeforeFourthName", {"-Z", "o", "n", "p", "x"}, UnknownOption('Z') + MakerUsage, 1},
        CommandLineCase{"QuietDoesNotSilenceFaults", {"-q", "o", "n", "p", "x"}, TooMuch + MakerUsage, 1},
        CommandLineCase{"OptionsTookTheNamesWords", {"-q", "o", "n"}, MakerUsage, 1},
        CommandLineCase{"DescriptionOptionLast", {"o", "n", "p", "-d"}, MakerUsage, 1},
        CommandLineCase{"DescriptionEatsAName", {"-d", "o", "n", "p"}, MakerUsage, 1},
        CommandLineCase{"PlainRun", {"o", "n", "p"}, MakerRun, 0},
        CommandLineCase{"QuietFirst", {"-q", "o", "n", "p"}, "", 0},
        CommandLineCase{"QuietBetweenNames", {"o", "-q", "n", "p"}, "", 0},
        CommandLineCase{"QuietLast", {"o", "n", "p", "-q"}, "", 0},
        CommandLineCase{"QuietWithMoreLetters", {"-qxyz", "o", "n", "p"}, "", 0},
        CommandLineCase{"GrowWithEqualLengths", {"o", "-g", "n", "p"}, MakerRun, 0},
        CommandLineCase{"UpperCaseG", {"-G", "o", "n", "p"}, UnknownOption('G') + MakerUsage, 1},
        CommandLineCase{"DescriptionTakesAnOptionWord", {"-d", "-q", "o", "n", "p"}, MakerRun, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// 62 different characters, so a byte written at a wrong place shows.
const std::string Target = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Four letters and 46 blanks make up the 50-byte description field, which is printed with its
// padding.
const std::string DemoLine = "Patch Description : Demo" + Repeat(' ', 46) + "\n";

// The counterpart for Fitpatch, which takes two names; here the target's content tells whether a
// run went ahead.
class ApplierCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ApplierCommandLine, PrintsAndEndsAsTheRowSays) {
  const CommandLineCase& Case = GetParam();
  TempDir Dir;
  WriteFile(Dir / "t", Target);
  // The patch itself is valid, so a refused row that still applied it would be caught by the
  // changed target.
  WriteFile(Dir / "p", Header("Demo") + Change(1, "XY"));
  RunResult Result = RunSilent(Fitpatch, Case.Args, Dir.Path());
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, Case.Status);
  // The record puts XY at offsets 1 and 2: "0123" becomes "0XY3" and the rest stays. After a
  // refusal the target must equal its first content.
  EXPECT_EQ(ReadFile(Dir / "t"), Case.Status == 0 ? "0XY3" + Target.substr(4) : Target);
}

// The limit is one word lower than for Forgepatch: "-x" alone gets only the usage text, while "-q
// t" has enough words but just one name. "-d" is refused as unknown, and "-quiet" passes as "-q"
// because the second letter decides. In "t p x -Z" the third name is met first, so the bad option
// after it is never reported.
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

}  // namespace
