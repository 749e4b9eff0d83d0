// SPDX-License-Identifier: MIT
// What Forgepatch refuses before it creates anything, with a message and
// status 1, touching no file: inputs that cannot be opened or read, inputs
// that are neither files nor discs, inputs of different lengths, and an
// output that is one of the inputs under any name. A disc is read like a
// file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

// 600 zero bytes, the same length as the modified input below, so a run on the pair gets past the
// length check and a case is refused for its own reason.
std::string ExampleOriginal() { return Repeat('\0', 600); }
// Differs from the original at offsets 1 and 254 only. As the two inputs are not equal, a test
// that reads both back also notices one written over with the other.
std::string ExampleModified() {
  std::string Bytes = ExampleOriginal();
  Bytes[1] = 'A';
  Bytes[254] = '\xff';
  return Bytes;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// fresh inputs. Run works inside that folder, which is why the tests pass bare names and the
// messages they expect repeat them.
class MakerRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Dir / "o", ExampleOriginal());
    WriteFile(Dir / "n", ExampleModified());
  }
  RunResult Run(const std::vector<std::string>& Args) { return RunSilent(Forgepatch, Args, Dir.Path()); }
  TempDir Dir;
};

// The two flags name the links a case needs: a hard link o-link to o, or a symbolic link n-symlink
// to n. The test makes them only on request, so a file system that lacks one kind of link skips
// that case alone.
struct RefusalCase {
  const char* Name;
  std::vector<std::string> Args;  // always quiet: a failure says why all the same
  std::string Output;
  bool NeedsHardLink = false;
  bool NeedsSymbolicLink = false;
};
// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// RefusalCase. Without it a failure would show the case as raw bytes.
void PrintTo(const RefusalCase& Case, std::ostream* Out) { *Out << Case.Name; }

// A suite cannot mix TEST_F and TEST_P, so the table gets a class of its own on top of the shared
// fixture.
class MakerRefusal : public MakerRefusals, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MakerRefusal, SaysWhyAndTouchesNothing) {
  const RefusalCase& Case = GetParam();
  if (Case.NeedsHardLink) {
    SKIP_UNLESS(Dir.Path(), HardLinks, "hard links");
  }
  if (Case.NeedsSymbolicLink) {
    SKIP_UNLESS(Dir.Path(), SymbolicLinks, "symbolic links");
  }
  fs::create_directory(Dir / "dir");
  if (Case.NeedsHardLink) fs::create_hard_link(Dir / "o", Dir / "o-link");
  // The target is relative, so it is resolved from the link's own folder and means the n beside
  // it.
  if (Case.NeedsSymbolicLink) fs::create_symlink("n", Dir / "n-symlink");
  // The output of the first two cases exists beforehand, so a run that cut or replaced it before
  // looking at its inputs would show.
  WriteFile(Dir / "p", "keep me");
  std::vector<std::string> Args = {"-q"};
  Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());

  RunResult Result = Run(Args);
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(ReadFile(Dir / "o"), ExampleOriginal());
  EXPECT_EQ(ReadFile(Dir / "n"), ExampleModified());
  EXPECT_EQ(ReadFile(Dir / "p"), "keep me");
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as something made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dir / "new")));
}

// The output cases reach an input by its own name, by another spelling (./n) and through both
// kinds of link, so comparing names as text would not be enough. The message gives the output as
// typed, then the input it matches.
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
        RefusalCase{"OutputIsAHardLinkToAnInput", {"o", "n", "o-link"}, "Cannot write o-link: it is the same file as o\n", true},
        RefusalCase{"OutputIsASymlinkToAnInput", {"o", "n", "n-symlink"}, "Cannot write n-symlink: it is the same file as n\n", false, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(MakerRefusals, SizeMismatchLeavesAnExistingOutputAlone) {
  // One byte less than the 600 of o. Quiet mode drops the text for this refusal, so there the
  // status alone tells of it.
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

TEST_F(MakerRefusals, InputsMustBeFilesOrDiscs) {
  SKIP_ON_WINDOWS("FIFOs and /dev are Linux's");
  bool Fifos = CapabilitiesOf(Dir.Path()).Fifos;
  if (Fifos) {
    ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0644), 0);
  }
  WriteFile(Dir / "out", "keep me");
  // A FIFO here has no writer, so a run that opened it the blocking way would hang instead of
  // failing.
  for (auto [First, Second] : {std::pair{"/dev/urandom", "/dev/zero"}, {"o", "/dev/zero"}, {"fifo", "n"}, {"o", "fifo"}}) {
    if (!Fifos && (std::string(First) == "fifo" || std::string(Second) == "fifo")) continue;
    RunResult Made = Run({"-q", First, Second, "out"});
    // The first unfit input is the one named: o is fit, so after it the second is refused, while
    // for /dev/urandom with /dev/zero it is /dev/urandom.
    std::string Refused = std::string(First) == "o" ? Second : First;
    EXPECT_EQ(Made.Output, "Cannot read " + Refused + ": it is neither a regular file nor a block device\n");
    EXPECT_EQ(Made.Status, 1);
  }
  EXPECT_EQ(ReadFile(Dir / "out"), "keep me");
  // Comes last so that the device pairs are checked even where FIFOs cannot be made.
  SKIP_UNLESS(Dir.Path(), Fifos, "FIFOs, so inputs that are FIFOs are not tried");
}

// A loop device stands in for a disc drive; it needs root and losetup.
TEST_F(MakerRefusals, ADiscIsReadLikeAFile) {
  SKIP_ON_WINDOWS("a loop device is Linux's");
  // A loop device holds whole sectors of 512 bytes: an image of 600 would lose its last 88, while
  // 4096 is exactly 8 sectors.
  std::string Disc = ExampleOriginal() + std::string(4096 - 600, '\0');
  std::string Changed = ExampleModified() + std::string(4096 - 600, '\0');
  WriteFile(Dir / "disc.img", Disc);
  WriteFile(Dir / "changed.img", Changed);
  std::string Command = "losetup -f --show " + (Dir / "disc.img").string() + " 2>/dev/null";
  FILE* Setup = geteuid() == 0 ? popen(Command.c_str(), "r") : nullptr;
  char Device[256] = {};
  // When losetup fails it prints no name, so fgets returns null and the test is skipped with
  // nothing attached.
  bool Attached = Setup != nullptr && fgets(Device, sizeof Device, Setup) != nullptr;
  if (Setup != nullptr) pclose(Setup);
  if (!Attached) GTEST_SKIP() << "no loop device can be set up here (needs root and losetup)";
  Device[strcspn(Device, "\n")] = 0;
  RunResult Made = Run({"-q", Device, "changed.img", "disc.zrk"});
  RunResult Reference = Run({"-q", "disc.img", "changed.img", "file.zrk"});
  // Detached as soon as both runs are over and ahead of the checks; a failure to detach is
  // recorded without stopping them.
  if (system(("losetup -d " + std::string(Device)).c_str()) != 0) ADD_FAILURE() << "cannot detach " << Device;
  EXPECT_EQ(Made.Output, "");
  EXPECT_EQ(Made.Status, 0);
  EXPECT_EQ(Reference.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "disc.zrk")), Hex(ReadFile(Dir / "file.zrk")));
}

// Outside quiet mode too, an output that is one of the inputs is refused
// with its own text alone.
TEST_F(MakerRefusals, AnOutputThatIsAnInputIsRefusedWithItsTextAlone) {
  for (auto [Output, Input] : {std::pair{"o", "o"}, {"./n", "n"}}) {
    SCOPED_TRACE(Output);
    RunResult Loud = Run({"o", "n", Output});
    EXPECT_EQ(Loud.Output, std::string("Cannot write ") + Output + ": it is the same file as " + Input + "\n");
    EXPECT_EQ(Loud.Status, 1);
  }
  EXPECT_EQ(ReadFile(Dir / "o"), ExampleOriginal());
  EXPECT_EQ(ReadFile(Dir / "n"), ExampleModified());
}

// A free loop device is a disc of length 0: the maker measures it as 0
// bytes, like an empty file, and finds no change between two of them;
// Fitpatch takes it as a file to patch and applies a patch of no records.
TEST_F(MakerRefusals, ADiscOfLength0IsMeasuredAs0Bytes) {
  SKIP_ON_WINDOWS("a loop device is Linux's");
  // With no file given, losetup -f only prints the name of an unused device. It attaches nothing,
  // so nothing has to be detached.
  FILE* Free = geteuid() == 0 ? popen("losetup -f 2>/dev/null", "r") : nullptr;
  char Device[256] = {};
  bool Found = Free != nullptr && fgets(Device, sizeof Device, Free) != nullptr;
  if (Free != nullptr) pclose(Free);
  if (!Found) GTEST_SKIP() << "no free loop device here (needs root and losetup)";
  Device[strcspn(Device, "\n")] = 0;
  // The kernel gives the size in sectors followed by a newline, so an empty device reads as "0\n".
  auto Unattached = [&] {
    std::string Size = ContentsOf(fs::path("/sys/class/block") / fs::path(Device).filename() / "size");
    return Size == "0\n";
  };
  if (!Unattached()) GTEST_SKIP() << Device << " is not a disc of length 0";
  WriteFile(Dir / "empty.zrk", Header());
  RunResult Loud = Run({Device, Device, "none.zrk"});
  RunResult Quiet = Run({"-q", Device, Device, "header.zrk"});
  RunResult Applied = RunSilent(Fitpatch, {"-q", Device, "empty.zrk"}, Dir.Path());
  // losetup -f reserves nothing, so another program may attach the device during the runs. Looking
  // again before any check turns that into a skip instead of a false failure.
  if (!Unattached()) GTEST_SKIP() << "another program took " << Device << " meanwhile";
  EXPECT_EQ(Loud.Output, MakerNoChanges);
  EXPECT_EQ(Loud.Status, 0);
  // The same pair ends differently by mode: without -q no file is made, with -q the patch is a
  // header alone.
  EXPECT_FALSE(fs::exists(Dir / "none.zrk"));
  EXPECT_EQ(Quiet.Output, "");
  EXPECT_EQ(Quiet.Status, 0);
  EXPECT_EQ(Hex(ContentsOf(Dir / "header.zrk")), Hex(Header()));
  EXPECT_EQ(Applied.Output, "");
  EXPECT_EQ(Applied.Status, 0);
}

}  // namespace
