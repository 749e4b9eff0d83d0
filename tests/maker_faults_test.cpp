// SPDX-License-Identifier: MIT
// Forgepatch under faults, once the scan has begun: a failed run says why
// (or ends as killed by its signal) and leaves no patch, whatever ends it:
// a read error, a full disk, a close that reports a lost write, a full
// device, a signal, a file-size limit, an input whose length changes while
// it is read. No new file stays, and an existing output keeps its bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "harness.h"
#include "model.h"
#include "scanner.h"

namespace {

constexpr std::size_t Chunk = ChunkLength;

bool EndsWith(const std::string& Text, const std::string& End) {
  return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

// ---- faults made on purpose ----------------------------------------------------

// Inputs of three chunks and a bit; the first chunk differs everywhere, so
// more than the maker's 1 MiB write buffer has gone to the patch before the
// second chunk is read.
std::string FaultOriginal() { return std::string(3 * Chunk + 100, 'o'); }
std::string FaultModified() {
  std::string Bytes = FaultOriginal();
  for (std::size_t i = 0; i < Chunk; i++) Bytes[i] = static_cast<char>(i % 251);
  for (std::size_t i = 2 * Chunk; i < 2 * Chunk + 9000; i += 3) Bytes[i] = 'n';
  return Bytes;
}

struct MakerFaultCase {
  const char* Name;
  Fault F;
  std::string Message;
};
void PrintTo(const MakerFaultCase& Case, std::ostream* Out) { *Out << Case.Name; }

class MakerFaults : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    WriteFile(Dir / "o", FaultOriginal());
    WriteFile(Dir / "n", FaultModified());
  }
};

class MakerFault : public FaultTest, public ::testing::WithParamInterface<MakerFaultCase> {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    WriteFile(Dir / "o", FaultOriginal());
    WriteFile(Dir / "n", FaultModified());
  }
};

// A failed run says why, ends with 1, and leaves no patch: no new file, an
// existing one with its old bytes, and no temporary file beside it.
TEST_P(MakerFault, SaysWhyAndLeavesNoPatch) {
  const MakerFaultCase& Case = GetParam();
  for (bool Existing : {false, true}) {
    SCOPED_TRACE(Existing ? "over an existing output" : "a new output");
    if (Existing) WriteFile(Dir / "p", "keep me");
    std::set<std::string> Before = Listing(Dir.Path());

    RunResult Quiet = RunFaulty(Forgepatch, {"-q", "o", "n", "p"}, Case.F);
    EXPECT_EQ(Quiet.Output, Case.Message);
    EXPECT_EQ(Quiet.Status, 1);
    EXPECT_EQ(Listing(Dir.Path()), Before);
    if (Existing) {
      EXPECT_EQ(ContentsOf(Dir / "p"), "keep me");
    }

    RunResult Loud = RunFaulty(Forgepatch, {"o", "n", "p"}, Case.F);
    EXPECT_TRUE(EndsWith(Loud.Output, Case.Message)) << Loud.Output;
    EXPECT_EQ(Loud.Status, 1);
    EXPECT_EQ(Listing(Dir.Path()), Before);
    if (Existing) {
      EXPECT_EQ(ContentsOf(Dir / "p"), "keep me");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MakerFault,
    ::testing::Values(
        MakerFaultCase{"ReadErrorInTheOriginal", {"read", "o", 1}, "Cannot read o: Input/output error\n"},
        MakerFaultCase{"ReadErrorInTheModified", {"read", "n", 1}, "Cannot read n: Input/output error\n"},
        // Any file the run writes is the patch, whatever name it has
        // before it is complete.
        MakerFaultCase{"FullDiskWhileWritingThePatch", {"write", "*", 1, ENOSPC}, "Cannot write p: No space left on device\n"},
        MakerFaultCase{"CloseOfThePatchFails", {"close", "*", 0, EIO, true}, "Cannot write p: Input/output error\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A file with two names is written through: a failed run cuts it, so that
// neither name keeps a part of a patch, and removes the name it was given.
TEST_P(MakerFault, ThroughAHardLinkCutsItUnderEveryName) {
  SKIP_UNLESS(Dir.Path(), HardLinks, "hard links");
  const MakerFaultCase& Case = GetParam();
  WriteFile(Dir / "other", "the old patch, under another name");
  fs::create_hard_link(Dir / "other", Dir / "p");
  RunResult Result = RunFaulty(Forgepatch, {"-q", "o", "n", "p"}, Case.F);
  EXPECT_EQ(Result.Output, Case.Message);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "other"}));
  EXPECT_EQ(ContentsOf(Dir / "other"), "");
}

// A write that the system cuts short is retried with the bytes that are
// still to go, where they belong: the patch is the same as one written
// whole, on the unnamed, the named and the through path.
TEST_F(MakerFaults, WritesCutShortAreRetriedWithTheRightBytes) {
  std::string Patch = ModelPatch(FaultOriginal(), FaultModified());
  for (const char* Path : {"unnamed", "named", "through"}) {
    SCOPED_TRACE(Path);
    std::string Output = "p";
    if (std::string(Path) == "through") {
      if (!CapabilitiesOf(Dir.Path()).HardLinks) continue;
      WriteFile(Dir / "other", Repeat('#', Patch.size() + 5000));
      fs::create_hard_link(Dir / "other", Dir / "p");
    }
    fs::remove(Log / "log");
    RunResult Result = RunPreloaded(Forgepatch, {"-q", "o", "n", Output}, Dir.Path(),
                                    {{"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / "*").string()},
                                     {"FAULTINJECT_SHORT", "4093"},
                                     {"FAULTINJECT_NO_TMPFILE", std::string(Path) == "named" ? "1" : "0"},
                                     {"FAULTINJECT_LOG", (Log / "log").string()}});
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(Result.Status, 0);
    EXPECT_TRUE(fs::exists(Log / "log")) << "no write was cut short";
    EXPECT_EQ(FirstDifference(ContentsOf(Dir / "p"), Patch), "");
    if (std::string(Path) == "through") {
      EXPECT_EQ(FirstDifference(ContentsOf(Dir / "other"), Patch), "") << "the other name sees the same patch";
      fs::remove(Dir / "other");
    }
    fs::remove(Dir / "p");
  }
}

TEST(MakerFullDevice, IsAFailureAndTheDeviceStays) {
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TempDir Dir;
  WriteFile(Dir / "o", Repeat('\0', 600));
  WriteFile(Dir / "n", Repeat('\1', 600));
  RunResult Result = RunSilent(Forgepatch, {"-q", "o", "n", "/dev/full"}, Dir.Path());
  EXPECT_EQ(Result.Output, "Cannot write /dev/full: No space left on device\n");
  EXPECT_EQ(Result.Status, 1);
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// ---- runs that end early -------------------------------------------------------

constexpr std::int64_t Limit = std::int64_t{1} << 31;

class LongRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TempDir;
    // 2 GiB of zeros behind 8 MiB of changes: the scan takes a while.
    Sparse = MakeLongInputs(Dir->Path(), Limit);
    if (!Sparse) {
      // Where every zero is stored, a quarter of a GiB of them, written
      // once: the scan still reads for a while after the 64 MiB the tests
      // wait for.
      std::string Zeros(1 << 20, '\0'), Changed(1 << 20, '\xff');
      std::ofstream Original(*Dir / "o", std::ios::binary | std::ios::trunc);
      std::ofstream Modified(*Dir / "n", std::ios::binary | std::ios::trunc);
      for (int MiB = 0; MiB < 256; MiB++) {
        Original << Zeros;
        Modified << (MiB < 8 ? Changed : Zeros);
      }
    }
  }
  static void TearDownTestSuite() { delete Dir; }
  void SetUp() override {
    SKIP_ON_WINDOWS("these runs are stopped and ended by Linux's signals");
    Work = std::make_unique<TempDir>();
    fs::permissions(Work->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  }
  // The inputs, named by their paths: they lie apart from the run's folder,
  // which holds only what the run makes.
  static std::string O() { return (*Dir / "o").string(); }
  static std::string N() { return (*Dir / "n").string(); }
  // Where a test acts on a run: 64 MiB into n, well inside the scan. Under
  // an emulator, where the library cannot stop the run, the harness stops
  // it once Linux counts 64 MiB read, long before the scan's end even on
  // the quarter of a GiB stored whole.
  static StopPoint InTheScan(const std::string& Modified) {
    return {.File = Modified, .Byte = 64 << 20, .Pass = 1, .OrOnceRead = 64 << 20};
  }
  static TempDir* Dir;
  static bool Sparse;
  std::unique_ptr<TempDir> Work;
};
TempDir* LongRuns::Dir = nullptr;
bool LongRuns::Sparse = false;

struct EndCase {
  const char* Name;
  int Signal;            // sent once the scan is well under way; 0: none
  rlim_t FileSizeLimit;  // RLIM_INFINITY: none
  bool Killed;           // ends by the signal (else with status 1)
  std::string Output;    // what it prints
};
void PrintTo(const EndCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RunEndedEarly : public LongRuns, public ::testing::WithParamInterface<EndCase> {
 protected:
  // Starts Forgepatch on the long pair with the output p and ends it as the
  // case says: the signal once the scan is well under way, or the limit.
  RunResult RunEndingEarly() {
    const EndCase& Case = GetParam();
    Launch How;
    How.FileSizeLimit = Case.FileSizeLimit;
    if (Case.Signal == 0) return WaitFor(StartProgram(Forgepatch, {"-q", O(), N(), "p"}, Work->Path(), How));
    Started Run = StartStopping(Forgepatch, {"-q", O(), N(), "p"}, Work->Path(), InTheScan(N()), {}, How);
    EXPECT_TRUE(WaitUntilStopped(Run)) << "the run ended before it was well into the scan";
    kill(Run.Pid, Case.Signal);
    LetGo(Run);
    return WaitFor(Run);
  }
};

TEST_P(RunEndedEarly, LeavesNoPatchAndAnExistingOneAsItWas) {
  const EndCase& Case = GetParam();
  for (bool Existing : {false, true}) {
    if (Existing) WriteFile(*Work / "p", "the old patch");
    std::set<std::string> Before = Listing(Work->Path());
    RunResult Result = RunEndingEarly();
    EXPECT_EQ(Result.Output, Case.Output);
    EXPECT_EQ(Result.Status, Case.Killed ? 128 + Case.Signal : 1) << "existing: " << Existing;
    std::set<std::string> After = Listing(Work->Path());
    if (Case.Signal == SIGKILL) {
      // Nothing can clean up after SIGKILL: where there is no unnamed
      // temporary file, the run's hidden one stays, until the next run into
      // the folder removes it.
      std::set<std::string> Left = NewNames(Before, After);
      EXPECT_LE(Left.size(), 1u) << "existing: " << Existing;
      for (const std::string& Name : Left) {
        EXPECT_TRUE(IsTemporaryOf(Name, "p")) << Name << ", existing: " << Existing;
        After.erase(Name);
      }
      WriteFile(*Work / "a", "one");
      WriteFile(*Work / "b", "two");
      EXPECT_EQ(RunSilent(Forgepatch, {"-q", "a", "b", "next.zrk"}, Work->Path()).Status, 0);
      for (const char* Made : {"a", "b", "next.zrk"}) fs::remove(*Work / Made);
      EXPECT_EQ(Listing(Work->Path()), After) << "the next run removes what the killed one left; existing: " << Existing;
    }
    EXPECT_EQ(After, Before) << "nothing made, nothing removed; existing: " << Existing;
    if (Existing) {
      EXPECT_EQ(ReadFile(*Work / "p"), "the old patch");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEndedEarly,
    ::testing::Values(EndCase{"Kill", SIGKILL, RLIM_INFINITY, true, ""},
                      EndCase{"Quit", SIGQUIT, RLIM_INFINITY, true, ""},
                      EndCase{"Interrupt", SIGINT, RLIM_INFINITY, true, ""},
                      EndCase{"Terminate", SIGTERM, RLIM_INFINITY, true, ""},
                      EndCase{"HangUp", SIGHUP, RLIM_INFINITY, true, ""},
                      EndCase{"FileSizeLimit", 0, 1 << 20, false, "Cannot write p: File too large\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// An output with a second name is written through: a run that ends early
// (but not by SIGKILL, which nothing can meet) cuts it under every name and
// removes the name it was given.
TEST_P(RunEndedEarly, ThroughAHardLinkCutsItUnderEveryName) {
  const EndCase& Case = GetParam();
  if (Case.Signal == SIGKILL) GTEST_SKIP() << "a killed run cannot cut what it wrote through";
  SKIP_UNLESS(Work->Path(), HardLinks, "hard links");
  WriteFile(*Work / "other", "the old patch, under another name");
  fs::create_hard_link(*Work / "other", *Work / "p");
  RunResult Result = RunEndingEarly();
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, Case.Killed ? 128 + Case.Signal : 1);
  EXPECT_EQ(Listing(Work->Path()), std::set<std::string>{"other"});
  EXPECT_EQ(ContentsOf(*Work / "other"), "");
}

// The folder made read-only while the run scans: the patch cannot take its
// name, so the run fails saying why and an existing output keeps its bytes.
TEST_F(LongRuns, AFolderMadeReadOnlyDuringTheRunKeepsAnExistingOutput) {
  SKIP_UNLESS(Work->Path(), Permissions, "permission bits");
  bool Root = geteuid() == 0;
  std::string Program = Forgepatch;
  std::vector<std::pair<std::string, std::string>> Library;  // the one preloaded, where it must be a copy
  if (Root) {
    // Root writes into any folder: the run is nobody's, who owns the folder
    // and reaches the inputs and a copy of the program.
    SKIP_UNLESS(Work->Path(), Owners, "owners, so the run cannot be another user's");
    fs::permissions(Dir->Path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const char* Name : {"o", "n"})
      fs::permissions(*Dir / Name, fs::perms::others_read, fs::perm_options::add);
    Program = CopyForNobody(Forgepatch, Dir->Path());
    if (!FaultInjectionLibrary().empty()) Library = {{"LD_PRELOAD", CopyForNobody(FaultInjectionLibrary(), Dir->Path())}};
  }
  for (bool Existing : {false, true}) {
    SCOPED_TRACE(Existing ? "over an existing output" : "a new output");
    fs::permissions(Work->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    if (Existing) WriteFile(*Work / "p", "the old patch");
    if (Root) {
      ASSERT_EQ(chown(Work->Path().c_str(), 65534, 65534), 0);
      if (Existing) {
        ASSERT_EQ(chown((*Work / "p").c_str(), 65534, 65534), 0);
      }
    }
    std::set<std::string> Before = Listing(Work->Path());
    Launch How;
    How.AsNobody = Root;
    Started Run = StartStopping(Program, {"-q", O(), N(), "p"}, Work->Path(), InTheScan(N()), Library, How);
    EXPECT_TRUE(WaitUntilStopped(Run)) << "the run ended before it was well into the scan";
    fs::permissions(Work->Path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    LetGo(Run);
    RunResult Result = WaitFor(Run);
    fs::permissions(Work->Path(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(Result.Output, "Cannot write p: Permission denied\n");
    EXPECT_EQ(Result.Status, 1);
    EXPECT_EQ(Listing(Work->Path()), Before);
    EXPECT_EQ(ContentsOf(*Work / "p"), Existing ? "the old patch" : "(no file)");
  }
}

TEST_F(LongRuns, ASignalTheCallerIgnoresDoesNotStopTheRun) {
  Launch AsNohup;
  AsNohup.Ignored = {SIGHUP};
  Started Run = StartStopping(Forgepatch, {"-q", O(), N(), "p"}, Work->Path(), InTheScan(N()), {}, AsNohup);
  EXPECT_TRUE(WaitUntilStopped(Run)) << "the run ended before it was well into the scan";
  kill(Run.Pid, SIGHUP);
  LetGo(Run);
  RunResult Result = WaitFor(Run);
  EXPECT_EQ(Result.Status, 0);
  // A whole patch: the header and 8 MiB of changes in records of 255 bytes.
  std::int64_t Data = 8 << 20;
  std::string Expected = Header();
  for (std::int64_t At = 0; At < Data; At += 255)
    Expected += Change(static_cast<std::int32_t>(At), std::string(std::min<std::int64_t>(255, Data - At), '\xff'));
  EXPECT_EQ(FirstDifference(ReadFile(*Work / "p"), Expected), "");
}

TEST_F(LongRuns, AnInputThatChangesLengthDuringTheScanIsAFailure) {
  // Copies, so that they can be cut and grown; sparse like the originals.
  if (!Sparse) GTEST_SKIP() << "this file system has no sparse files, so inputs of 2 GiB cannot be made at once";
  for (auto [Changed, Size] : {std::pair{"o", std::int64_t{1} << 20}, {"n", std::int64_t{1} << 20}, {"n", Limit + 1}}) {
    fs::remove(*Work / "o");
    fs::remove(*Work / "n");
    ASSERT_TRUE(MakeSparse(*Work / "o", Limit));
    ASSERT_TRUE(MakeSparse(*Work / "n", Limit, 0, std::string(1 << 20, '\xff')));
    WriteFile(*Work / "p", "the old patch");
    Started Run = StartStopping(Forgepatch, {"-q", "o", "n", "p"}, Work->Path(), InTheScan("n"));
    EXPECT_TRUE(WaitUntilStopped(Run)) << "the run ended before it was well into the scan";
    EXPECT_EQ(truncate((*Work / Changed).c_str(), Size), 0);
    LetGo(Run);
    RunResult Result = WaitFor(Run);
    EXPECT_EQ(Result.Output, std::string("Cannot read ") + Changed + ": its length changed while it was read\n")
        << Changed << " to " << Size;
    EXPECT_EQ(Result.Status, 1);
    EXPECT_EQ(ReadFile(*Work / "p"), "the old patch");
    EXPECT_EQ(Listing(Work->Path()), (std::set<std::string>{"n", "o", "p"})) << "no temporary file stays";
  }
}

}  // namespace
