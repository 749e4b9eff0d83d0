// SPDX-License-Identifier: MIT
// What only Windows has, checked on the Windows programs (run under Wine by
// scripts/windows): names that Windows takes as the same file, long and
// non-ASCII names, the null device, Ctrl-C in the middle of a run, a link to
// a patch not made yet, the CR LF line breaks of the console text stream,
// and the wait at the end of a run that Explorer started. Skipped for other
// programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>  // forkpty on macOS and the BSDs
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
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

// ---- the window of a program that Explorer started -------------------------------

// What a program says at every end of a run started from Explorer, after
// the texts of the run.
const std::string Prompt = "Press Enter to close this window.\n";

// The tests' build of a program that takes itself for one Explorer started,
// whatever its standard streams are (tests/console_stand_in.cpp): its texts
// reach the test byte for byte and its wait reads the test's standard
// input. Named by scripts/windows; empty where it is not.
std::string AsFromExplorer(const std::string& Program) {
  const char* Named = std::getenv(Program == Forgepatch ? "FORGEPATCH_TEST_FORGEPATCH_ALONE"
                                                        : "FORGEPATCH_TEST_FITPATCH_ALONE");
  return Named != nullptr ? Named : "";
}

class ConsoleWindow : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    if (IsSkipped()) return;
    if (AsFromExplorer(Forgepatch).empty() || AsFromExplorer(Fitpatch).empty())
      GTEST_SKIP() << "no build of the programs that takes itself for one Explorer started "
                      "(FORGEPATCH_TEST_FORGEPATCH_ALONE, FORGEPATCH_TEST_FITPATCH_ALONE)";
  }
};

// The files every run below works on.
void MakeFiles(const TempDir& Dir) {
  WriteFile(Dir / "o", "original bytes");
  WriteFile(Dir / "n", "modified bytes");
  WriteFile(Dir / "t", "original bytes");
  WriteFile(Dir / "p", Header("Demo") + Change(0, "M"));
}

struct RunEndCase {
  const char* Name;
  bool Maker;  // else the applier
  std::vector<std::string> Args;
  std::string Text;  // what the run prints, as on Linux
  int Status;
};
void PrintTo(const RunEndCase& Case, std::ostream* Out) { *Out << Case.Name; }

class EveryEnd : public ConsoleWindow, public ::testing::WithParamInterface<RunEndCase> {};

// Standard input is empty here: the wait ends at once, at the end of the
// input, with the status the run had.
TEST_P(EveryEnd, FromExplorerAddsThePromptAndOtherwiseNothing) {
  const RunEndCase& Case = GetParam();
  const std::string& Program = Case.Maker ? Forgepatch : Fitpatch;
  struct Start {
    const char* Name;
    std::string Program;
    std::string Text;
  };
  for (const Start& How : {Start{"scripted", Program, Case.Text},
                           Start{"from Explorer", AsFromExplorer(Program), Case.Text + Prompt}}) {
    SCOPED_TRACE(How.Name);
    TempDir Dir;
    MakeFiles(Dir);
    RunResult Result = RunSilent(How.Program, Case.Args, Dir.Path());
    EXPECT_EQ(Hex(Result.RawOutput), Hex(WithCrLf(How.Text)));
    EXPECT_EQ(Result.Status, Case.Status);
  }
}

const std::string NotAPatch = ApplierBanner + "This is *NO* ZRK-Patchfile...\n";

INSTANTIATE_TEST_SUITE_P(
    Table, EveryEnd,
    ::testing::Values(
        RunEndCase{"MakerUsage", true, {}, MakerUsage, 1},
        RunEndCase{"MakerUnknownOption", true, {"o", "n", "p", "-x"}, UnknownOption('x') + MakerUsage, 1},
        RunEndCase{"MakerError", true, {"-q", "o", "missing", "new"}, "Cannot open missing: No such file or directory\n", 1},
        RunEndCase{"MakerRun", true, {"o", "n", "new"}, MakerRun, 0},
        RunEndCase{"MakerQuietRun", true, {"-q", "o", "n", "new"}, "", 0},
        RunEndCase{"MakerNoChanges", true, {"o", "o", "new"}, MakerNoChanges, 0},
        RunEndCase{"ApplierUsage", false, {"t"}, ApplierUsage, 1},
        RunEndCase{"ApplierNotAPatch", false, {"t", "o"}, NotAPatch, 1},
        RunEndCase{"ApplierSilentFailure", false, {"missing", "p"}, "", 1},
        RunEndCase{"ApplierRun", false, {"t", "p"}, ApplierBanner + DemoLine + Patching, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Whether the process ends within Seconds; it is left to be reaped. A test
// that a program waits can only give it time to end wrongly: on a machine
// slower than that it passes where it should not, but never fails where it
// should not.
bool EndsWithin(int Pid, int Seconds) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  while (std::chrono::steady_clock::now() < Deadline) {
    siginfo_t Info{};
    if (waitid(P_PID, static_cast<id_t>(Pid), &Info, WEXITED | WNOHANG | WNOWAIT) != 0 || Info.si_pid != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// What Fd gives until it has given Text, it ends, or a minute has passed.
std::string ReadUntil(int Fd, const std::string& Text) {
  std::string Bytes;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Bytes.find(Text) == std::string::npos && std::chrono::steady_clock::now() < Deadline) {
    pollfd Ready{Fd, POLLIN, 0};
    if (poll(&Ready, 1, 100) <= 0) continue;
    char Chunk[4096];
    ssize_t Got = read(Fd, Chunk, sizeof Chunk);
    if (Got <= 0) break;
    Bytes.append(Chunk, static_cast<std::size_t>(Got));
  }
  return Bytes;
}

enum class Answer { Line, InputEnds, ControlC };

struct WaitCase {
  const char* Name;
  bool Maker;  // else the applier
  std::vector<std::string> Args;
  std::string Text;
  int Status;
  Answer Given;
};
void PrintTo(const WaitCase& Case, std::ostream* Out) { *Out << Case.Name; }

class TheWait : public ConsoleWindow, public ::testing::WithParamInterface<WaitCase> {};

// Started from Explorer, a program prints the prompt after its texts and
// then waits for a line, which ends the run as it was going to end: a line,
// the end of the input and Ctrl-C alike (Wine turns SIGINT into Ctrl-C).
TEST_P(TheWait, LastsUntilALineAndEndsTheRunAsItWasGoingToEnd) {
  const WaitCase& Case = GetParam();
  TempDir Dir;
  MakeFiles(Dir);
  int Input[2];
  ASSERT_EQ(pipe(Input), 0);
  Launch How;
  How.Input = Input[0];
  Started Run = StartProgram(AsFromExplorer(Case.Maker ? Forgepatch : Fitpatch), Case.Args, Dir.Path(), How);
  close(Input[0]);
  std::string Before = ReadUntil(Run.Output, WithCrLf(Prompt));
  EXPECT_EQ(Hex(Before), Hex(WithCrLf(Case.Text + Prompt)));
  EXPECT_FALSE(EndsWithin(Run.Pid, 2)) << "it ended without waiting for a line";
  switch (Case.Given) {
    case Answer::Line:
      // The input stays open: the line alone ends the wait.
      ASSERT_EQ(write(Input[1], "\r\n", 2), 2);
      break;
    case Answer::InputEnds:
      close(Input[1]);
      break;
    case Answer::ControlC:
      kill(Run.Pid, SIGINT);
      break;
  }
  bool Hung = false;
  RunResult Result = WaitAtMost(Run, 60, Hung);
  if (Case.Given != Answer::InputEnds) close(Input[1]);
  EXPECT_FALSE(Hung) << "the wait did not end";
  EXPECT_EQ(Hex(Before + Result.RawOutput), Hex(WithCrLf(Case.Text + Prompt)));
  EXPECT_EQ(Result.Errors, "");
  EXPECT_EQ(Result.Status, Case.Status);
  // What the run did stays done.
  if (Case.Status == 0) {
    if (Case.Maker) {
      EXPECT_EQ(Hex(ContentsOf(Dir / "new")), Hex(ModelPatch("original bytes", "modified bytes")));
    } else {
      EXPECT_EQ(ReadFile(Dir / "t"), "Mriginal bytes");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TheWait,
    ::testing::Values(
        WaitCase{"ALineAfterAFailedRun", true, {}, MakerUsage, 1, Answer::Line},
        WaitCase{"ALineAfterACompleteRun", false, {"t", "p"}, ApplierBanner + DemoLine + Patching, 0, Answer::Line},
        WaitCase{"TheEndOfInputAfterAFailedRun", false, {"t", "o"}, NotAPatch, 1, Answer::InputEnds},
        WaitCase{"ControlCAfterAFailedRun", false, {"t"}, ApplierUsage, 1, Answer::ControlC},
        // Forgepatch's own handler of Ctrl-C, for the run, must not take it.
        WaitCase{"ControlCAfterAPatchIsMade", true, {"o", "n", "new"}, MakerRun, 0, Answer::ControlC}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---- the same programs on a console of Wine's ------------------------------------

// Started by wine on a terminal of its own, a Windows program gets a console
// of its own, which it is alone on, as under Explorer; from there cmd /c
// shares that console with it, as a script does. Wine draws the texts on the
// terminal with its control sequences (a blank may become a move of the
// cursor), so only their letters are compared here; the byte-for-byte
// checks are above.
struct OnATerminal {
  int Pid = -1;
  int Terminal = -1;  // the other side of the program's terminal
  std::string Drawn;  // what it has drawn there so far
};

// The words the test programs are started with (FORGEPATCH_TEST_LAUNCHER),
// the first as a path.
std::vector<std::string> LauncherWords() {
  std::vector<std::string> Words;
  const char* Named = std::getenv("FORGEPATCH_TEST_LAUNCHER");
  std::istringstream Text(Named != nullptr ? Named : "");
  for (std::string Word; Text >> Word;) Words.push_back(Word);
  if (!Words.empty() && Words[0].find('/') == std::string::npos) {
    std::istringstream Folders(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string Folder; std::getline(Folders, Folder, ':');) {
      if (access((Folder + "/" + Words[0]).c_str(), X_OK) == 0) {
        Words[0] = Folder + "/" + Words[0];
        break;
      }
    }
  }
  return Words;
}

// The name a Windows program gives a file of this side: Wine's drive Z: is
// the root.
std::string WindowsName(const std::string& Path) {
  std::string Name = "Z:" + Path;
  for (char& C : Name) {
    if (C == '/') C = '\\';
  }
  return Name;
}

// Starts Words in Dir on a new terminal; Redirected gives standard streams
// (0, 1, 2) files instead.
OnATerminal StartOnATerminal(std::vector<std::string> Words, const fs::path& Dir,
                             const std::vector<std::pair<int, fs::path>>& Redirected = {}) {
  std::vector<std::pair<int, int>> Files;
  for (const auto& [Stream, Path] : Redirected)
    Files.emplace_back(Stream, open(Path.c_str(), Stream == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644));
  std::vector<char*> Argv;
  for (std::string& Word : Words) Argv.push_back(Word.data());
  Argv.push_back(nullptr);
  std::string Folder = Dir.string();
  OnATerminal Run;
  Run.Pid = forkpty(&Run.Terminal, nullptr, nullptr, nullptr);
  if (Run.Pid == 0) {
    // Only calls that are safe after a fork, up to the exec.
    for (const auto& [Stream, Fd] : Files) dup2(Fd, Stream);
    if (chdir(Folder.c_str()) != 0) _exit(126);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  for (const auto& File : Files) close(File.second);
  return Run;
}

// Its letters, without the terminal's control sequences and blanks.
std::string Letters(const std::string& Drawn) {
  std::string Kept;
  for (std::size_t At = 0; At < Drawn.size(); At++) {
    if (Drawn[At] == '\x1b' && At + 1 < Drawn.size() && Drawn[At + 1] == '[') {
      At += 2;
      while (At < Drawn.size() && !(Drawn[At] >= '@' && Drawn[At] <= '~')) At++;
    } else if (!std::isspace(static_cast<unsigned char>(Drawn[At]))) {
      Kept += Drawn[At];
    }
  }
  return Kept;
}

// Takes what the program draws for up to Milliseconds; false once its
// terminal is gone.
bool Watch(OnATerminal& Run, int Milliseconds) {
  pollfd Ready{Run.Terminal, POLLIN, 0};
  if (poll(&Ready, 1, Milliseconds) <= 0) return true;
  char Chunk[4096];
  ssize_t Got = read(Run.Terminal, Chunk, sizeof Chunk);
  if (Got <= 0) return false;
  Run.Drawn.append(Chunk, static_cast<std::size_t>(Got));
  return true;
}

// Whether it has drawn Text, waiting a minute at most.
bool Draws(OnATerminal& Run, const std::string& Text) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Letters(Run.Drawn).find(Letters(Text)) == std::string::npos) {
    if (std::chrono::steady_clock::now() > Deadline || !Watch(Run, 100)) return false;
  }
  return true;
}

// Its exit status, once it ends; Key (if any) is typed every few seconds
// until then. A minute at most, then it is killed and Hung set.
int EndOf(OnATerminal& Run, const std::string& Key, bool& Hung) {
  auto Start = std::chrono::steady_clock::now();
  auto Typed = Start - std::chrono::seconds(10);
  Hung = false;
  int Status = 0;
  while (waitpid(Run.Pid, &Status, WNOHANG) == 0) {
    auto Now = std::chrono::steady_clock::now();
    if (Now - Start > std::chrono::seconds(60)) {
      Hung = true;
      kill(Run.Pid, SIGKILL);
      waitpid(Run.Pid, &Status, 0);
      break;
    }
    // Wine's console takes in what is typed only once the read has begun,
    // and drops what came before; a user would press the key again too.
    if (!Key.empty() && Now - Typed > std::chrono::seconds(5)) {
      Typed = Now;
      EXPECT_EQ(write(Run.Terminal, Key.data(), Key.size()), static_cast<ssize_t>(Key.size()));
    }
    Watch(Run, 10);
  }
  close(Run.Terminal);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

struct KeyCase {
  const char* Name;
  bool Maker;  // else the applier
  std::vector<std::string> Args;
  std::string Text;
  std::string Key;  // what the terminal's user types
  int Status;
};
void PrintTo(const KeyCase& Case, std::ostream* Out) { *Out << Case.Name; }

class AloneOnWinesConsole : public WindowsTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(AloneOnWinesConsole, ARunWaitsForAKeyThenEndsAsItWasGoingToEnd) {
  const KeyCase& Case = GetParam();
  TempDir Dir;
  MakeFiles(Dir);
  std::vector<std::string> Words = LauncherWords();
  Words.push_back(Case.Maker ? Forgepatch : Fitpatch);
  Words.insert(Words.end(), Case.Args.begin(), Case.Args.end());
  OnATerminal Run = StartOnATerminal(Words, Dir.Path());
  ASSERT_GT(Run.Pid, 0);
  EXPECT_TRUE(Draws(Run, Case.Text + Prompt)) << "drawn: " << Letters(Run.Drawn);
  EXPECT_FALSE(EndsWithin(Run.Pid, 2)) << "it ended without waiting";
  bool Hung = false;
  EXPECT_EQ(EndOf(Run, Case.Key, Hung), Case.Status);
  EXPECT_FALSE(Hung) << "the key did not end the wait";
  if (!Case.Maker) {
    EXPECT_EQ(ReadFile(Dir / "t"), "Mriginal bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AloneOnWinesConsole,
    ::testing::Values(KeyCase{"EnterAfterTheUsage", true, {}, MakerUsage, "\r", 1},
                      KeyCase{"ControlCAfterACompleteRun", false, {"t", "p"}, ApplierBanner + DemoLine + Patching,
                              "\x03", 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct ScriptedCase {
  const char* Name;
  bool FromCmd;      // started by cmd /c on the console, else by wine itself
  int Redirected;    // the standard stream that goes to a file, or -1
};
void PrintTo(const ScriptedCase& Case, std::ostream* Out) { *Out << Case.Name; }

class SharedOrRedirected : public WindowsTest, public ::testing::WithParamInterface<ScriptedCase> {};

// Nobody types anything here: the run ends by itself, and says nothing
// about a window.
TEST_P(SharedOrRedirected, ARunEndsWithoutWaiting) {
  const ScriptedCase& Case = GetParam();
  TempDir Dir;
  WriteFile(Dir / "input", "");
  std::vector<std::string> Words = LauncherWords();
  if (Case.FromCmd) Words.insert(Words.end(), {"cmd", "/c", WindowsName(Forgepatch)});
  else Words.push_back(Forgepatch);
  std::vector<std::pair<int, fs::path>> Redirected;
  if (Case.Redirected >= 0) Redirected.emplace_back(Case.Redirected, Dir / (Case.Redirected == 0 ? "input" : "file"));
  OnATerminal Run = StartOnATerminal(Words, Dir.Path(), Redirected);
  ASSERT_GT(Run.Pid, 0);
  bool Hung = false;
  EXPECT_EQ(EndOf(Run, "", Hung), 1);
  EXPECT_FALSE(Hung) << "it waited; drawn: " << Letters(Run.Drawn);
  EXPECT_EQ(Letters(Run.Drawn).find(Letters(Prompt)), std::string::npos) << Letters(Run.Drawn);
  // The texts go where they go today: to the file, or onto the console.
  if (Case.Redirected == 1) {
    EXPECT_EQ(Hex(ReadFile(Dir / "file")), Hex(WithCrLf(MakerUsage)));
  } else {
    EXPECT_NE(Letters(Run.Drawn).find(Letters(MakerUsage)), std::string::npos) << Letters(Run.Drawn);
  }
  if (Case.Redirected == 2) {
    EXPECT_EQ(ReadFile(Dir / "file"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedOrRedirected,
    ::testing::Values(ScriptedCase{"FromCmd", true, -1}, ScriptedCase{"InputFromAFile", false, 0},
                      ScriptedCase{"OutputToAFile", false, 1}, ScriptedCase{"ErrorsToAFile", false, 2}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
