// SPDX-License-Identifier: MIT
// The description in the patch's header: the 50-byte field that Forgepatch
// fills from -d, whatever the word holds, and the option wherever it stands
// among the names.
#include <gtest/gtest.h>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

// One row: the option words given to Forgepatch and the field they must produce, padding included.
struct DescriptionCase {
  const char* Name;
  std::vector<std::string> Options;
  std::string Field;  // the 50 bytes expected in the header
};
void PrintTo(const DescriptionCase& Case, std::ostream* Out) { *Out << Case.Name; }

class MakerDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(MakerDescription, FillsTheFiftyByteField) {
  const DescriptionCase& Case = GetParam();
  // This concerns the row with the bytes e9 and ff, which do not form valid UTF-8; the other rows
  // run everywhere.
  for (const std::string& Word : Case.Options) {
    if (!IsUtf8(Word)) {
      SKIP_ON_WINDOWS("its command line is UTF-16: bytes that are not UTF-8 cannot reach the program");
    }
  }
  // Checks the table itself: a row whose blanks are miscounted stops here, before the program is
  // blamed for it.
  ASSERT_EQ(Case.Field.size(), 50u);
  TempDir Dir;
  WriteFile(Dir / "o", std::string(600, '\0'));
  WriteFile(Dir / "n", std::string(600, '\1'));
  std::vector<std::string> Args = Case.Options;
  // The row's options stand before the names here; other places are left to MakerTitle.
  Args.insert(Args.end(), {"-q", "o", "n", "p"});
  RunResult Made = RunSilent(Forgepatch, Args, Dir.Path());
  ASSERT_EQ(Made.Status, 0) << Made.Output;
  // The header is 56 bytes: five of signature, one zero byte for the encoding method, 50 of
  // description. The length 6 is given because the literal would otherwise end at its zero. Hex
  // keeps control bytes readable in a failure.
  EXPECT_EQ(Hex(ReadFile(Dir / "p").substr(0, 56)), Hex(std::string("ZRK10\0", 6) + Case.Field));
}

// The rows go round the field's edge: 49 characters get one blank, 50 fill it with no terminator,
// and of 60 the last ten, all b, are dropped. An empty word gives the same blanks as no option,
// and a second -d replaces the first.
INSTANTIATE_TEST_SUITE_P(
    Table, MakerDescription,
    ::testing::Values(
        DescriptionCase{"None", {}, Repeat(' ', 50)},
        DescriptionCase{"Empty", {"-d", ""}, Repeat(' ', 50)},
        DescriptionCase{"Short", {"-d", "Demo"}, "Demo" + Repeat(' ', 46)},
        DescriptionCase{"WithBlanks", {"-d", "Disc One "}, "Disc One " + Repeat(' ', 41)},
        DescriptionCase{"FortyNine", {"-d", Repeat('x', 49)}, Repeat('x', 49) + " "},
        DescriptionCase{"Fifty", {"-d", Repeat('y', 50)}, Repeat('y', 50)},
        DescriptionCase{"Sixty", {"-d", Repeat('a', 50) + Repeat('b', 10)}, Repeat('a', 50)},
        DescriptionCase{"LongerThanEighty", {"-d", Repeat('z', 300)}, Repeat('z', 50)},
        DescriptionCase{"LaterOneWins", {"-d", "First", "-d", "Second"}, "Second" + Repeat(' ', 44)},
        DescriptionCase{"OptionWithMoreLetters", {"-dtitle", "T"}, "T" + Repeat(' ', 49)},
        DescriptionCase{"AnOptionWord", {"-d", "-q"}, "-q" + Repeat(' ', 48)},
        DescriptionCase{"ControlAndHighBytes", {"-d", "\x01\t\n\x7f\xe9\xff"}, "\x01\t\n\x7f\xe9\xff" + Repeat(' ', 44)}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Unlike DescriptionCase, a row holds the whole command line, names included, because the option's
// place among them is what varies.
struct TitleCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Title;   // what the header must carry
  std::string Output;
};
void PrintTo(const TitleCase& Case, std::ostream* Out) { *Out << Case.Name; }

class MakerTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(MakerTitle, IsTakenWhereverItStands) {
  const TitleCase& Case = GetParam();
  std::string Original(600, '\0'), Modified(600, '\0');
  // Two separate changes, at 1 and at 254 to 255, so that the patch has records to compare besides
  // its header.
  Modified[1] = 'A', Modified[254] = Modified[255] = '\xff';
  TempDir Dir;
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  RunResult Result = RunSilent(Forgepatch, Case.Args, Dir.Path());
  EXPECT_EQ(Result.Output, Case.Output);
  ASSERT_EQ(Result.Status, 0);
  // The whole patch is compared, not just the header: a title word mistaken for a file name would
  // also alter the records or the run.
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(ModelPatch(Original, Modified, Case.Title)));
}

// In "o -d n n p" the first n is the title and the second the modified file. In the last row -q
// follows -d and is therefore the title, so the output is that of a run that is not quiet.
INSTANTIATE_TEST_SUITE_P(
    Table, MakerTitle,
    ::testing::Values(
        TitleCase{"AfterTheNames", {"o", "n", "p", "-d", "Title"}, "Title", MakerRun},
        TitleCase{"AfterTheNamesThenQuiet", {"o", "n", "p", "-d", "Title", "-q"}, "Title", ""},
        TitleCase{"BetweenTheFirstNames", {"o", "-d", "Title", "n", "p"}, "Title", MakerRun},
        TitleCase{"BetweenTheLastNames", {"o", "n", "-d", "Disc One", "p"}, "Disc One", MakerRun},
        TitleCase{"ANameAsTitle", {"o", "-d", "n", "n", "p"}, "n", MakerRun},
        TitleCase{"AnOptionWordAsTitleAfterTheNames", {"o", "n", "p", "-d", "-q"}, "-q", MakerRun}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
