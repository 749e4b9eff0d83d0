// SPDX-License-Identifier: MIT
// What only Windows has, checked on the Windows programs (run under Wine by
// scripts/windows): names that Windows takes as the same file, long and
// non-ASCII names, the null device, Ctrl-C in the middle of a run, a link to
// a patch not made yet, and the CR LF line breaks of the console text
// stream. Skipped for other programs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnWindows()) GTEST_SKIP() << "Windows only: the programs under test are not Windows programs";
  }
};

// The bytes a text stream writes for Text: every LF as CR LF.
std::string WithCrLf(const std::string& Text) {
  std::string Bytes;
  for (char C : Text) {
    if (C == '\n') Bytes += '\r';
    Bytes += C;
  }
  return Bytes;
}

// ---- line breaks ----------------------------------------------------------------

const std::string DemoLine = "Patch Description : Demo" + Repeat(' ', 46) + "\n";

struct LineBreakCase {
  const char* Name;
  bool Maker;  // else the applier
  std::vector<std::string> Args;
  std::string Text;  // what it prints on Linux
};
void PrintTo(const LineBreakCase& Case, std::ostream* Out) { *Out << Case.Name; }

class LineBreaks : public WindowsTest, public ::testing::WithParamInterface<LineBreakCase> {};

TEST_P(LineBreaks, AreCrLfByteForByte) {
  const LineBreakCase& Case = GetParam();
  TempDir Dir;
  WriteFile(Dir / "o", "original bytes");
  WriteFile(Dir / "n", "modified bytes");
  WriteFile(Dir / "t", "original bytes");
  WriteFile(Dir / "p", Header("Demo") + Change(0, "M"));
  RunResult Result = RunSilent(Case.Maker ? Forgepatch : Fitpatch, Case.Args, Dir.Path());
  EXPECT_EQ(Hex(Result.RawOutput), Hex(WithCrLf(Case.Text)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineBreaks,
    ::testing::Values(
        LineBreakCase{"MakerUsage", true, {}, MakerUsage},
        LineBreakCase{"LoneHyphenStillPrintsOneNul", true, {"o", "n", "p", "-"}, UnknownOption('\0') + MakerUsage},
        LineBreakCase{"MakerRun", true, {"o", "n", "new"}, MakerRun},
        LineBreakCase{"MakerNoChanges", true, {"o", "o", "new"}, MakerNoChanges},
        LineBreakCase{"MakerMessage", true, {"-q", "o", "missing", "new"}, "Cannot open missing: No such file or directory\n"},
        LineBreakCase{"ApplierUsage", false, {"t"}, ApplierUsage},
        LineBreakCase{"ApplierRun", false, {"t", "p"}, ApplierBanner + DemoLine + Patching}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The same, spelt out once.
TEST_F(WindowsTest, TheBannerStartsWithAnEmptyCrLfLine) {
  TempDir Dir;
  RunResult Result = RunSilent(Forgepatch, {}, Dir.Path());
  EXPECT_EQ(Hex(Result.RawOutput.substr(0, 41)), Hex("\r\nForgepatch Version 1.0 / Build 990704\r\n"));
  EXPECT_EQ(Result.Status, 1);
}

// ---- names ------------------------------------------------------------------------

struct SameFileCase {
  const char* Name;
  bool Maker;  // else the applier
  std::vector<std::string> Args;
  std::string Output;
};
void PrintTo(const SameFileCase& Case, std::ostream* Out) { *Out << Case.Name; }

class SameFileUnderAnyName : public WindowsTest, public ::testing::WithParamInterface<SameFileCase> {};

// The volume and the file's number tell a file, whatever name reaches it:
// other letter case, backslashes and dots, a hard link.
TEST_P(SameFileUnderAnyName, IsRefusedAndNothingChanges) {
  const SameFileCase& Case = GetParam();
  TempDir Dir;
  WriteFile(Dir / "o", "original bytes");
  WriteFile(Dir / "n", "modified bytes");
  std::string Patch = Header() + Change(0, "M");
  WriteFile(Dir / "p", Patch);
  fs::create_directory(Dir / "sub");
  fs::create_hard_link(Dir / "o", Dir / "sub" / "o-link");
  fs::create_hard_link(Dir / "p", Dir / "p-link");
  std::set<std::string> Before = Listing(Dir.Path());

  RunResult Result = RunSilent(Case.Maker ? Forgepatch : Fitpatch, Case.Args, Dir.Path());
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(ReadFile(Dir / "o"), "original bytes");
  EXPECT_EQ(ReadFile(Dir / "n"), "modified bytes");
  EXPECT_EQ(ReadFile(Dir / "p"), Patch);
  EXPECT_EQ(Listing(Dir.Path()), Before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameFileUnderAnyName,
    ::testing::Values(
        SameFileCase{"OtherCase", true, {"-q", "o", "n", "O"}, "Cannot write O: it is the same file as o\n"},
        SameFileCase{"Backslashes", true, {"-q", "o", "n", ".\\sub\\..\\n"},
                     "Cannot write .\\sub\\..\\n: it is the same file as n\n"},
        SameFileCase{"HardLink", true, {"-q", "o", "n", "sub\\o-link"},
                     "Cannot write sub\\o-link: it is the same file as o\n"},
        SameFileCase{"HardLinkedPatch", false, {"-q", "p-link", "P"},
                     "Cannot patch p-link with itself: it is the same file as P\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Longer than the 260 characters that old Windows programs stop at, and
// written with backslashes.
TEST_F(WindowsTest, PathsLongerThan260Characters) {
  TempDir Dir;
  fs::path Deep = Dir.Path();
  std::string Relative;
  for (char Letter : {'a', 'b', 'c'}) {
    std::string Part(100, Letter);
    Deep /= Part;
    Relative += Part + "\\";
  }
  fs::create_directories(Deep);
  WriteFile(Deep / "original.iso", Repeat('\0', 600));
  WriteFile(Deep / "modified.iso", "changed" + Repeat('\0', 593));
  WriteFile(Deep / "copy.iso", Repeat('\0', 600));
  ASSERT_GT(Relative.size() + 12, 260u);

  RunResult Made = RunSilent(Forgepatch, {"-q", Relative + "original.iso", Relative + "modified.iso", Relative + "fix.zrk"},
                             Dir.Path());
  EXPECT_EQ(Made.Output, "");
  ASSERT_EQ(Made.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Deep / "fix.zrk")), Hex(Header() + Change(0, "changed")));
  RunResult Applied = RunSilent(Fitpatch, {"-q", Relative + "copy.iso", Relative + "fix.zrk"}, Dir.Path());
  EXPECT_EQ(Applied.Output, "");
  EXPECT_EQ(Applied.Status, 0);
  EXPECT_EQ(ReadFile(Deep / "copy.iso"), ReadFile(Deep / "modified.iso"));
}

TEST_F(WindowsTest, NamesOutsideTheLocalCodePage) {
  TempDir Dir;
  const std::string Original = "日本語.iso", Modified = "日本語 (修正).iso", Patch = "パッチ.zrk", Copy = "コピー.iso";
  const std::string Title = "ディスク１";  // 15 bytes of UTF-8
  WriteFile(Dir / Original, "original bytes");
  WriteFile(Dir / Modified, "modified bytes");
  WriteFile(Dir / Copy, "original bytes");

  RunResult Made = RunSilent(Forgepatch, {"-q", "-d", Title, Original, Modified, Patch}, Dir.Path());
  EXPECT_EQ(Made.Output, "");
  ASSERT_EQ(Made.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / Patch)), Hex(Header(Title) + Change(0, "modified")));
  RunResult Applied = RunSilent(Fitpatch, {Copy, Patch}, Dir.Path());
  EXPECT_EQ(Applied.Output, ApplierBanner + "Patch Description : " + Title + Repeat(' ', 35) + "\n" + Patching);
  EXPECT_EQ(Applied.Status, 0);
  EXPECT_EQ(ReadFile(Dir / Copy), "modified bytes");

  // Names in messages come out as they went in, in UTF-8.
  RunResult Missing = RunSilent(Forgepatch, {"-q", Original, "存在しない.iso", Patch}, Dir.Path());
  EXPECT_EQ(Missing.Output, "Cannot open 存在しない.iso: No such file or directory\n");
  EXPECT_EQ(Missing.Status, 1);
}

// NUL is the null device in every folder: a patch written there goes
// nowhere, and no file of that name appears or goes.
TEST_F(WindowsTest, TheNullDeviceTakesAPatchAndStays) {
  TempDir Dir;
  WriteFile(Dir / "o", "original bytes");
  WriteFile(Dir / "n", "modified bytes");
  std::set<std::string> Before = Listing(Dir.Path());
  for (const auto& Args : {std::vector<std::string>{"-q", "o", "n", "NUL"}, {"-q", "o", "n", "nul"}, {"o", "o", "NUL"}}) {
    RunResult Result = RunSilent(Forgepatch, Args, Dir.Path());
    EXPECT_EQ(Result.Output, Args[0] == "-q" ? "" : MakerNoChanges) << Args.back();
    EXPECT_EQ(Result.Status, 0) << Args.back();
    EXPECT_EQ(Listing(Dir.Path()), Before) << Args.back();
  }
}

// ---- Ctrl-C ----------------------------------------------------------------------

// Wine hands the exit code of a Windows program to Linux in its low 8 bits:
// here STATUS_CONTROL_C_EXIT, the code of a console program that Ctrl-C
// ended.
constexpr int ControlCExitStatus = 0xC000013A & 0xff;

struct EndCase {
  const char* Name;
  int Signal;            // SIGINT: Ctrl-C; SIGKILL: the process is ended from outside
  std::string Existing;  // the contents of an output there before the run, if any
  bool HardLinked;       // the output has a second name, so the patch is written through it
  int Status;
};
void PrintTo(const EndCase& Case, std::ostream* Out) { *Out << Case.Name; }

// 2 GiB of zeros behind 8 MiB of changes, made once for the tests that end
// a run from outside: the scan takes seconds, and the patch is being
// written when the run is ended.
struct LongInputs {
  TempDir Dir;
  bool Sparse = MakeSparse(Dir / "o", std::int64_t{1} << 31) &&
                MakeSparse(Dir / "n", std::int64_t{1} << 31, 0, std::string(8 << 20, '\xff'));
};
const LongInputs& TheLongInputs() {
  static const LongInputs Made;
  return Made;
}

class RunEndsEarly : public WindowsTest, public ::testing::WithParamInterface<EndCase> {};

// Whether a file other than the inputs has grown past Size.
bool SomethingGrew(const fs::path& Folder, std::uintmax_t Size) {
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator(Folder, Error)) {
    std::string Name = Entry.path().filename().string();
    if (Name != "o" && Name != "n" && Entry.file_size(Error) > Size && !Error) return true;
  }
  return false;
}

// Wine turns SIGINT into the console's Ctrl-C event, and ends the process at
// once on SIGKILL, as Windows does when another program ends it: then the
// system removes the patch that is marked for deletion.
TEST_P(RunEndsEarly, LeavesNoPartialPatchAndAnExistingOneAsItWas) {
  const LongInputs& Inputs = TheLongInputs();
  if (!Inputs.Sparse) GTEST_SKIP() << "this file system has no sparse files";
  const EndCase& Case = GetParam();
  TempDir Work;
  fs::create_symlink(Inputs.Dir / "o", Work / "o");
  fs::create_symlink(Inputs.Dir / "n", Work / "n");
  if (!Case.Existing.empty()) WriteFile(Work / "p", Case.Existing);
  if (Case.HardLinked) fs::create_hard_link(Work / "p", Work / "p-link");
  std::set<std::string> Before = Listing(Work.Path());

  // Nothing stops a Windows program under Wine at a chosen point: the
  // patch is watched instead, and 1 MiB of it comes seconds before the end.
  Started Run = StartProgram(Forgepatch, {"-q", "o", "n", "p"}, Work.Path());
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!SomethingGrew(Work.Path(), 1 << 20)) {
    ASSERT_LT(std::chrono::steady_clock::now(), Deadline) << "the patch never grew";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(Run.Pid, Case.Signal);
  RunResult Result = WaitFor(Run);
  EXPECT_EQ(Result.Output + Result.Errors, "");
  EXPECT_EQ(Result.Status, Case.Status);
  // Written through a hard link, as on Linux: emptied, and the name given
  // removed. Otherwise nothing made and nothing removed.
  std::set<std::string> Expected = Before;
  if (Case.HardLinked) Expected.erase("p");
  // A killed program's files are closed by the system, which is when the
  // patch marked for deletion goes: Wine does that a moment after the
  // process has ended, so the listing is given a few seconds to settle.
  auto Settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Listing(Work.Path()) != Expected && std::chrono::steady_clock::now() < Settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Listing(Work.Path()), Expected);
  if (Case.HardLinked) {
    EXPECT_EQ(ReadFile(Work / "p-link"), "");
  } else if (!Case.Existing.empty()) {
    EXPECT_EQ(ReadFile(Work / "p"), Case.Existing);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEndsEarly,
    ::testing::Values(EndCase{"ControlC", SIGINT, "", false, ControlCExitStatus},
                      EndCase{"ControlCWithAnExistingOutput", SIGINT, "the old patch", false, ControlCExitStatus},
                      EndCase{"ControlCWritingThroughAHardLink", SIGINT, "the old patch", true, ControlCExitStatus},
                      EndCase{"Killed", SIGKILL, "", false, 128 + SIGKILL},
                      EndCase{"KilledWithAnExistingOutput", SIGKILL, "the old patch", false, 128 + SIGKILL}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---- a link to a patch not made yet ---------------------------------------------

// What a name is, as this side sees it: its kind and, for a link, what it
// names; for a check that a link stays the same link.
std::pair<fs::file_type, std::string> WhatIs(const fs::path& Path) {
  std::error_code Error;
  fs::file_type Type = fs::symlink_status(Path, Error).type();
  return {Type, Type == fs::file_type::symlink ? fs::read_symlink(Path, Error).string() : ""};
}

// An output name that is a chain of Windows symbolic links to a file not
// made yet (current.zrk -> links\mid.zrk -> ..\out\v2.zrk, each relative to
// its own folder, made by mklink as a user makes them) is written beside
// the file the chain names: a run ended from outside at any point leaves no
// patch under any of the names, and the links stay links; a complete run
// makes the whole patch under the last name.
TEST_F(WindowsTest, ADanglingLinkAsOutputNeverShowsACutPatch) {
  TempDir Work;
  fs::create_directory(Work / "links");
  fs::create_directory(Work / "out");
  RunProgram("cmd", {"/c", "mklink", "current.zrk", "links\\mid.zrk"}, Work.Path());
  RunProgram("cmd", {"/c", "mklink", "links\\mid.zrk", "..\\out\\v2.zrk"}, Work.Path());
  if (WhatIs(Work / "current.zrk").first == fs::file_type::not_found ||
      WhatIs(Work / "links" / "mid.zrk").first == fs::file_type::not_found)
    GTEST_SKIP() << "this Wine makes no symbolic links: mklink (CreateSymbolicLinkW) says it made one and made "
                    "nothing; and a link made on this side that names nothing is no file at all to a Windows "
                    "program under Wine";
  const auto Current = WhatIs(Work / "current.zrk"), Mid = WhatIs(Work / "links" / "mid.zrk");

  const LongInputs& Inputs = TheLongInputs();
  if (!Inputs.Sparse) GTEST_SKIP() << "this file system has no sparse files";
  fs::create_symlink(Inputs.Dir / "o", Work / "o");
  fs::create_symlink(Inputs.Dir / "n", Work / "n");
  // Early in the patch, in its middle, and with nearly all of it written
  // (the changes are the inputs' first 8 MiB; the scan of the zeros after
  // them takes seconds more): watched, since nothing stops a Windows
  // program under Wine at a chosen point.
  for (std::uintmax_t KilledAfter : {std::uintmax_t{1} << 20, std::uintmax_t{4} << 20, std::uintmax_t{8} << 20}) {
    SCOPED_TRACE("killed after " + std::to_string(KilledAfter >> 20) + " MiB of the patch");
    Started Run = StartProgram(Forgepatch, {"-q", "o", "n", "current.zrk"}, Work.Path());
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!SomethingGrew(Work / "out", KilledAfter)) {
      ASSERT_LT(std::chrono::steady_clock::now(), Deadline) << "the patch never grew";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(Run.Pid, SIGKILL);
    EXPECT_EQ(WaitFor(Run).Status, 128 + SIGKILL);
    // The patch marked for deletion goes when the system closes the killed
    // program's files, a moment after it has ended.
    auto Settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Listing(Work / "out").empty() && std::chrono::steady_clock::now() < Settled)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Listing(Work / "out"), std::set<std::string>{});
    EXPECT_EQ(WhatIs(Work / "current.zrk"), Current);
    EXPECT_EQ(WhatIs(Work / "links" / "mid.zrk"), Mid);
  }

  WriteFile(Work / "small-o", "original bytes");
  WriteFile(Work / "small-n", "modified bytes");
  RunResult Made = RunSilent(Forgepatch, {"-q", "small-o", "small-n", "current.zrk"}, Work.Path());
  EXPECT_EQ(Made.Output, "");
  EXPECT_EQ(Made.Status, 0);
  EXPECT_EQ(WhatIs(Work / "current.zrk"), Current);
  EXPECT_EQ(WhatIs(Work / "links" / "mid.zrk"), Mid);
  EXPECT_EQ(Hex(ContentsOf(Work / "out" / "v2.zrk")), Hex(ModelPatch("original bytes", "modified bytes")));
  EXPECT_EQ(Listing(Work / "out"), std::set<std::string>{"v2.zrk"});
}

}  // namespace
