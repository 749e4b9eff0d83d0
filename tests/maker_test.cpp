// Forgepatch end to end: the command line, the header, the records and
// every refusal, checked on the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "texts.h"
#include "zrk.h"

namespace {

// The worked example: 600 zero bytes, changed at 1-2 and at 254-256.
std::string ExampleOriginal() { return Repeat('\0', 600); }
// Equal in length to the original, as the maker refuses a pair whose lengths differ.
std::string ExampleModified() {
  std::string Bytes = ExampleOriginal();
  Bytes[1] = 'A';
  Bytes[2] = 'B';
  // This run crosses offset 255, where a block ends, so it must come out as two records: one byte
  // at 254 and two at 255.
  Bytes[254] = Bytes[255] = Bytes[256] = '\xff';
  return Bytes;
}
// 76 bytes: a header of 10 + 46 and records of 7 + 6 + 7. The lengths 10 and 20 are passed because
// the literals hold NULs, at which a plain C string would end. "\x02" and "AB" are separate
// literals because A and B are hex digits and would be read into the escape.
const std::string ExamplePatch =
    std::string("ZRK10\0Demo", 10) + Repeat(' ', 46) +
    std::string("\x01\0\0\0\x02" "AB" "\xfe\0\0\0\x01\xff" "\xff\0\0\0\x02\xff\xff", 20);

// Field is appended as it comes, without padding or cutting, so the caller must pass exactly 50
// bytes to get a 56-byte header. The length 6 keeps the NUL after "ZRK10".
std::string HeaderWith(const std::string& Field) { return std::string("ZRK10\0", 6) + Field; }

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder
// holding "o" and "n" and no "p". Run works inside that folder, which is why the tests can pass
// bare names and then look at the same files through Dir.
class MakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Dir / "o", ExampleOriginal());
    WriteFile(Dir / "n", ExampleModified());
  }
  RunResult Run(const std::vector<std::string>& Args) { return RunSilent(Forgepatch, Args, Dir.Path()); }
  // Looks at the directory entry itself and does not follow links, so a symlink whose target is
  // gone still counts as existing.
  bool Exists(const std::string& Name) { return fs::exists(fs::symlink_status(Dir / Name)); }
  TempDir Dir;
};

// MakerTest already derives from testing::Test, so only the parameter interface is mixed in;
// TestWithParam would bring in a second Test base.
class MakerCommandLine : public MakerTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(MakerCommandLine, PrintsAndEndsAsTheRowSays) {
  const CommandLineCase& Case = GetParam();
  RunResult Result = Run(Case.Args);
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, Case.Status);
  // SetUp makes no "p" and the two inputs differ, so a "p" found here was written by this run, and
  // a usage error must not leave one behind.
  EXPECT_EQ(Exists("p"), Case.Status == 0) << "the patch exists exactly after a good run";
}

// The rows also fix the order of the checks. With two words even a bad option gets only the usage
// text, so the words are counted before they are examined; from three words on, the first fault is
// named and ends the examination. Only the letter after the hyphen decides, so "-qxyz" is "-q".
// "-d" takes the next word whatever it is: in "-d o n p" it takes "o", which leaves two names and
// so the usage text, and in "-d -q o n p" the run is not quiet.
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
        CommandLineCase{"DescriptionTakesAnOptionWord", {"-d", "-q", "o", "n", "p"}, MakerRun, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(MakerTest, WorkedExampleIsByteForByte) {
  RunResult Result = Run({"-d", "Demo", "o", "n", "p"});
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(ExamplePatch));
}

// Two of the five changed stretches cross a multiple of 255 and are cut there: 250-259 becomes 5 +
// 5 bytes at 250 and 255, and 505-520 becomes 5 + 11 bytes at 505 and 510. With the other three
// that makes seven records.
TEST_F(MakerTest, RunsAreCutAtBlockBordersAndNeverBridgeAGap) {
  std::string Original(600, '\0'), Modified;
  // A period of 251 is out of step with the 255-byte blocks, so data taken from the wrong block
  // shows up as different bytes.
  for (int i = 0; i < 600; i++) Original[i] = static_cast<char>(i % 251);
  Modified = Original;
  auto Flip = [&](int From, int To) {
    // XOR with a value other than zero changes every byte it touches, so a stretch has no equal
    // byte inside that would split its run.
    for (int i = From; i <= To; i++) Modified[i] = static_cast<char>(Original[i] ^ 0x5a);
  };
  Flip(10, 10), Flip(100, 102), Flip(250, 259), Flip(505, 520), Flip(599, 599);
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);

  std::string Expected = HeaderWith(Repeat(' ', 50));
  // The first element gives the list its type; the bare braces after it are converted to the same
  // pair.
  for (auto [Offset, Count] : {std::pair{10, 1}, {100, 3}, {250, 5}, {255, 5}, {505, 5}, {510, 11}, {599, 1}}) {
    unsigned char Head[5];
    PutOffset(Head, Offset);
    Head[4] = static_cast<unsigned char>(Count);
    Expected += std::string(reinterpret_cast<char*>(Head), 5) + Modified.substr(Offset, Count);
  }
  // Checks the expectation before the program: 56 for the header, 7 * 5 for the record heads and
  // 31 bytes of data make 122.
  ASSERT_EQ(Expected.size(), 122u);
  EXPECT_EQ(Run({"-q", "o", "n", "p"}).Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(Expected));
}

struct DescriptionCase {
  const char* Name;
  // Placed before "-q o n p" on the command line.
  std::vector<std::string> Options;
  std::string Field;  // the 50 bytes expected in the header
};
// GoogleTest finds this by argument lookup and prints the row's name in messages; without it the
// parameter would be shown as raw bytes.
void PrintTo(const DescriptionCase& Case, std::ostream* Out) { *Out << Case.Name; }

class MakerDescription : public MakerTest, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(MakerDescription, FillsTheFiftyByteField) {
  const DescriptionCase& Case = GetParam();
  // Only the row ControlAndHighBytes holds such a word: \xe9\xff is not valid UTF-8.
  for (const std::string& Word : Case.Options) {
    if (!IsUtf8(Word)) {
      SKIP_ON_WINDOWS("its command line is UTF-16: bytes that are not UTF-8 cannot reach the program");
    }
  }
  // Guards the table itself: a row with miscounted padding stops here instead of looking like a
  // fault of the program.
  ASSERT_EQ(Case.Field.size(), 50u);
  std::vector<std::string> Args = Case.Options;
  Args.insert(Args.end(), {"-q", "o", "n", "p"});
  ASSERT_EQ(Run(Args).Status, 0);
  // 56 is 6 + 50, the header alone. The records behind it are the same for each row and are left
  // to the worked example.
  EXPECT_EQ(Hex(ReadFile(Dir / "p").substr(0, 56)), Hex(HeaderWith(Case.Field)));
}

// A text of 50 bytes fills the field with no terminator, and longer ones are cut: of 50 a's and 10
// b's no b remains. A trailing blank looks like padding, so "Disc One " is 9 bytes plus 41 spaces.
// In AnOptionWord the first "-q" becomes the text, and the one added by the test makes the run
// quiet.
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

// Covers two ways to have no change: a second file with equal bytes, and one file given as both
// inputs, which is allowed. The quiet run still leaves a patch, 56 bytes of header with no
// records.
TEST_F(MakerTest, NoChangeRemovesThePatchUnlessQuiet) {
  WriteFile(Dir / "same", ExampleOriginal());
  for (auto Pair : {std::pair{"o", "same"}, {"o", "o"}}) {
    RunResult Loud = Run({Pair.first, Pair.second, "p"});
    EXPECT_EQ(Loud.Output, MakerNoChanges);
    EXPECT_EQ(Loud.Status, 0);
    EXPECT_FALSE(Exists("p"));

    RunResult Quiet = Run({"-q", Pair.first, Pair.second, "p"});
    EXPECT_EQ(Quiet.Output, "");
    EXPECT_EQ(Quiet.Status, 0);
    EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(HeaderWith(Repeat(' ', 50))));
    // Lets the next pair's loud run start without a "p", as the first one did.
    fs::remove(Dir / "p");
  }
}

// Two empty files have equal lengths, so they count as an unchanged pair and not as a refusal.
TEST_F(MakerTest, EmptyInputsHaveNoChanges) {
  WriteFile(Dir / "e1", "");
  WriteFile(Dir / "e2", "");
  EXPECT_EQ(Run({"e1", "e2", "p"}).Output, MakerNoChanges);
  EXPECT_FALSE(Exists("p"));
}

// The pair is 600 against 599 bytes. That "keep me" survives shows the lengths are compared before
// the output is touched. Unlike the refusals tested further down, this message is silenced by
// "-q", and only the status tells of the failure.
TEST_F(MakerTest, SizeMismatchLeavesAnExistingOutputAlone) {
  WriteFile(Dir / "short", Repeat('\0', 599));
  WriteFile(Dir / "p", "keep me");
  RunResult Loud = Run({"o", "short", "p"});
  EXPECT_EQ(Loud.Output, "Images doesnt match (length)!!\n");
  EXPECT_EQ(Loud.Status, 1);
  RunResult Quiet = Run({"-q", "o", "short", "p"});
  EXPECT_EQ(Quiet.Output, "");
  EXPECT_EQ(Quiet.Status, 1);
  EXPECT_EQ(ReadFile(Dir / "p"), "keep me");
}

TEST_F(MakerTest, ReplacesAnExistingOutput) {
  // Far longer than the 76-byte patch, so a file that was overwritten but not shortened would show
  // a tail of '#'.
  WriteFile(Dir / "p", Repeat('#', 5000));
  EXPECT_EQ(Run({"-q", "-d", "Demo", "o", "n", "p"}).Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(ExamplePatch));
}

struct RefusalCase {
  const char* Name;
  std::vector<std::string> Args;  // always quiet: a failure says why all the same
  std::string Output;
};
void PrintTo(const RefusalCase& Case, std::ostream* Out) { *Out << Case.Name; }

class MakerRefusal : public MakerTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each row runs in the same surroundings, and afterwards both inputs and the old "p" must hold
// their former bytes, whichever step refused.
TEST_P(MakerRefusal, SaysWhyAndTouchesNothing) {
  const RefusalCase& Case = GetParam();
  fs::create_directory(Dir / "dir");
  // A second name for the same file, with no link to follow: comparing names or resolved paths
  // would not reveal it, only the identity of the file does.
  fs::create_hard_link(Dir / "o", Dir / "o-link");
  // The target is relative to the link's own folder, so it leads to Dir / "n".
  fs::create_symlink("n", Dir / "n-symlink");
  WriteFile(Dir / "p", "keep me");
  std::vector<std::string> Args = {"-q"};
  Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());

  RunResult Result = Run(Args);
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(ReadFile(Dir / "o"), ExampleOriginal());
  EXPECT_EQ(ReadFile(Dir / "n"), ExampleModified());
  EXPECT_EQ(ReadFile(Dir / "p"), "keep me");
  // "new" is the output of the row DirectoryAsInput: an input that opens but cannot be read must
  // not leave a patch behind.
  EXPECT_FALSE(Exists("new"));
}

// Messages repeat the names as they were typed, so "./n" is reported as the same file as "n". The
// endings after the last colon are the system's own error texts.
INSTANTIATE_TEST_SUITE_P(
    Table, MakerRefusal,
    ::testing::Values(
        RefusalCase{"MissingOriginal", {"missing", "n", "p"}, "Cannot open missing: No such file or directory\n"},
        RefusalCase{"MissingModified", {"o", "missing", "p"}, "Cannot open missing: No such file or directory\n"},
        RefusalCase{"DirectoryAsInput", {"o", "dir", "new"}, "Cannot read dir: Is a directory\n"},
        RefusalCase{"OutputInMissingFolder", {"o", "n", "nowhere/new"}, "Cannot create nowhere/new: No such file or directory\n"},
        RefusalCase{"OutputIsADirectory", {"o", "n", "dir"}, "Cannot create dir: Is a directory\n"},
        RefusalCase{"OutputIsTheOriginal", {"o", "n", "o"}, "Cannot write o: it is the same file as o\n"},
        RefusalCase{"OutputIsTheModified", {"o", "n", "./n"}, "Cannot write ./n: it is the same file as n\n"},
        RefusalCase{"OutputIsAHardLinkToAnInput", {"o", "n", "o-link"}, "Cannot write o-link: it is the same file as o\n"},
        RefusalCase{"OutputIsASymlinkToAnInput", {"o", "n", "n-symlink"}, "Cannot write n-symlink: it is the same file as n\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// On Linux this device can be opened, but writes to it fail for lack of space, so the failure
// comes only after the output was opened. Tidying up after it must not remove the device.
TEST_F(MakerTest, FullDeviceIsAFailureAndTheDeviceStays) {
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  RunResult Result = Run({"-q", "o", "n", "/dev/full"});
  EXPECT_EQ(Result.Output, "Cannot write /dev/full: No space left on device\n");
  EXPECT_EQ(Result.Status, 1);
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Outside quiet mode an unchanged pair has its output removed; a device named as the output is the
// exception.
TEST_F(MakerTest, NoChangeIntoADeviceDoesNotRemoveIt) {
  RunResult Result = Run({"o", "o", "/dev/null"});
  EXPECT_EQ(Result.Output, MakerNoChanges);
  EXPECT_EQ(Result.Status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Each folder name has 100 characters, within the usual limit of 255 for one name, while the four
// with their slashes make 404. So it is the length of the whole path that is tested.
TEST_F(MakerTest, NamesLongerThan255Characters) {
  fs::path Deep = Dir.Path();
  std::string Relative;
  for (int i = 0; i < 4; i++) {
    std::string Part = Repeat(static_cast<char>('a' + i), 100);
    Deep /= Part;
    Relative += Part + "/";
  }
  fs::create_directories(Deep);
  WriteFile(Deep / "o", ExampleOriginal());
  WriteFile(Deep / "n", ExampleModified());
  ASSERT_GT(Relative.size(), 255u);
  EXPECT_EQ(Run({"-q", "-d", "Demo", Relative + "o", Relative + "n", Relative + "p"}).Status, 0);
  EXPECT_EQ(Hex(ReadFile(Deep / "p")), Hex(ExamplePatch));
}

}  // namespace
