// SPDX-License-Identifier: MIT
// Fitpatch under faults, once it writes: a write or close of the target
// that fails, a full device, and a patch that another process changes
// between the check and the end of the run. Each is a failure that says
// why, with status 1; the target then holds only bytes the patch put there
// over its own, and the run writes nothing the check did not approve.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "harness.h"
#include "model.h"
#include "texts.h"

namespace {

// A target that a failed run may have partly patched: every byte of Now is
// the original's or Patched's (what Whose names).
void ExpectOldOrPatchedBytes(const std::string& Now, const std::string& Original, const std::string& Patched,
                             const char* Whose) {
  for (std::size_t i = 0; i < Now.size(); i++)
    if (Now[i] != Original[i] && Now[i] != Patched[i]) {
      ADD_FAILURE() << "byte " << i << " is neither the original's nor " << Whose;
      break;
    }
}

struct ApplierFaultCase {
  const char* Name;
  Fault F;
  std::string Message;
};
void PrintTo(const ApplierFaultCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ApplierFault : public FaultTest, public ::testing::WithParamInterface<ApplierFaultCase> {};

TEST_P(ApplierFault, IsAFailureThatSaysWhy) {
  const ApplierFaultCase& Case = GetParam();
  // Two records far apart: two writes into the target.
  std::vector<Put> Records = {{0, "ab"}, {100000, "xyz"}};
  std::string Original(200000, 't'), Patched = Applied(Original, Records);
  WriteFile(Dir / "t", Original);
  WriteFile(Dir / "p", PatchOf(Records));
  RunResult Result = RunFaulty(Fitpatch, {"-q", "t", "p"}, Case.F);
  EXPECT_EQ(Result.Output, Case.Message);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"p", "t"}));
  // Partly patched at most: every byte is the original's or the patch's.
  std::string Now = ReadFile(Dir / "t");
  ASSERT_EQ(Now.size(), Original.size());
  ExpectOldOrPatchedBytes(Now, Original, Patched, "the patch's");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplierFault,
    ::testing::Values(
        // Only the close after the writes: Fitpatch may open and close the
        // target once to test it.
        ApplierFaultCase{"CloseOfTheTargetFails", {"close", "t", 0, EIO, true}, "Cannot write t: Input/output error\n"},
        ApplierFaultCase{"WriteErrorInTheTarget", {"write", "t", 1, EIO}, "Cannot write t: Input/output error\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ApplierFullDevice, IsAFailure) {
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TempDir Dir;
  WriteFile(Dir / "p", Header() + Change(0, "A"));
  RunResult Result = RunSilent(Fitpatch, {"-q", "/dev/full", "p"}, Dir.Path());
  EXPECT_EQ(Result.Output, "Cannot write /dev/full: No space left on device\n");
  EXPECT_EQ(Result.Status, 1);
}

TEST(ChangingPatch, TheApplicationWritesOnlyWhatTheCheckApprovedOrFails) {
  SKIP_ON_WINDOWS("these runs are stopped by Linux's signals");
  TempDir Dir;
  // A patch of 128 MiB of adjacent records: the check reads it once, the
  // application reads it again while it writes.
  constexpr std::int64_t Records = (std::int64_t{128} << 20) / 260;
  std::int64_t Size = WriteAdjacentRecords(Dir / "p", Records);
  struct Alteration {
    const char* Name;
    std::function<void()> Do;
  };
  std::vector<Alteration> Alterations = {
      {"CutAtARecord", [&] { ASSERT_EQ(truncate((Dir / "p").c_str(), 56 + (Records - 10) * 260), 0); }},
      {"CutInsideARecord", [&] { ASSERT_EQ(truncate((Dir / "p").c_str(), Size - 100), 0); }},
      {"GrownByARecord", [&] {
         std::ofstream Out(Dir / "p", std::ios::binary | std::ios::app);
         Out << Change(0, "late");
       }},
      {"ADataByteNearTheEnd", [&] {
         int Fd = open((Dir / "p").c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(Fd, "y", 1, Size - 3), 1);
         close(Fd);
       }},
  };
  std::string Pristine = ReadFile(Dir / "p");
  for (const Alteration& Case : Alterations) {
    WriteFile(Dir / "p", Pristine);
    WriteFile(Dir / "t", "");
    // Past the check, early in the application: stopped there, so that the
    // run cannot end before the patch changes. Under an emulator, where the
    // library cannot stop it, the harness stops it once the check and 16 MiB
    // of the application are read, 112 MiB before the end.
    Started Run = StartStopping(Fitpatch, {"-q", "t", "p"}, Dir.Path(),
                                {.File = "p", .Byte = 16 << 20, .OrOnceRead = Size + (16 << 20)});
    bool Stopped = WaitUntilStopped(Run);
    EXPECT_TRUE(Stopped) << Case.Name << ": the run ended before it was well into the application";
    Case.Do();
    LetGo(Run);
    RunResult Result = WaitFor(Run);
    EXPECT_EQ(Result.Output, ChangedMessage) << Case.Name;
    EXPECT_EQ(Result.Status, 1) << Case.Name;
  }
}

// ---- the patch after its check -------------------------------------------------------

// Records of every kind; the names say where a byte of the patch lies.
struct Changed {
  const char* Name;
  std::size_t At;  // a byte of the patch
  int To;          // what it reads as in the application; -1: the read fails there
  std::string Output;
};
void PrintTo(const Changed& Case, std::ostream* Out) { *Out << Case.Name; }

const std::vector<Put> CheckedRecords = {{0, "abc"}, {40, "", 'f', 100}, {300, Repeat('L', 255)}, {1000, "end"}};
// Where they lie in the patch: the header, then 8, 7, 260 and 8 bytes.
constexpr std::size_t FillAt = 56 + 8, LongAt = FillAt + 7;

class PatchAfterItsCheck : public FaultTest, public ::testing::WithParamInterface<Changed> {};

// A byte that reads otherwise the second time, or a read that fails then:
// the run stops with status 1, and the target holds only bytes that were
// its own or that the approved records put there.
TEST_P(PatchAfterItsCheck, IsNoticed) {
  const Changed& Case = GetParam();
  std::string Original(2000, 't'), Patched = Applied(Original, CheckedRecords);
  std::string Patch = PatchOf(CheckedRecords);
  ASSERT_LT(Case.At, Patch.size());
  WriteFile(Dir / "t", Original);
  WriteFile(Dir / "p", Patch);
  fs::remove(Log / "log");
  std::vector<std::pair<std::string, std::string>> Variables = {
      {"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / "p").string()},
      {"FAULTINJECT_ALTER_AT", std::to_string(Case.At)},
      {"FAULTINJECT_LOG", (Log / "log").string()}};
  if (Case.To < 0)
    Variables.emplace_back("FAULTINJECT_ALTER_FAIL", "1");
  else
    Variables.emplace_back("FAULTINJECT_ALTER_TO", std::to_string(Case.To));
  RunResult Result = RunPreloaded(Fitpatch, {"-q", "t", "p"}, Dir.Path(), Variables);
  EXPECT_TRUE(fs::exists(Log / "log")) << "the patch was never read a second time there";
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, 1);
  std::string Now = ReadFile(Dir / "t");
  ASSERT_LE(Now.size(), Patched.size());
  ExpectOldOrPatchedBytes(Now, Original, Patched, "an approved record's");
  EXPECT_EQ(ReadFile(Dir / "p"), Patch);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatchAfterItsCheck,
    ::testing::Values(Changed{"AFillsCount", FillAt + 6, 200, ChangedMessage},
                      Changed{"AFillsByte", FillAt + 5, 'g', ChangedMessage},
                      Changed{"ADataByteInTheMiddleOfALongRecord", LongAt + 5 + 128, 'M', ChangedMessage},
                      Changed{"ADataByteInTheTailOfALongRecord", LongAt + 5 + 253, 'M', ChangedMessage},
                      Changed{"ARecordsCount", LongAt + 4, 254, ChangedMessage},
                      Changed{"ReadErrorInTheApplication", LongAt + 100, -1, "Cannot read p: Input/output error\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A write into the target that the system cuts short is retried with the
// bytes still to go, at their place: the file is the same as with whole
// writes.
class ApplierShortWrites : public FaultTest {};

TEST_F(ApplierShortWrites, AreRetriedWithTheRightBytesAtTheRightPlace) {
  std::mt19937_64 Random(17);
  std::vector<Put> Records;
  // Adjacent records joined into writes of many KiB, then records far apart
  // and one beyond the end that makes the file longer.
  for (std::int64_t At = 100; At < 200000; At += 255) Records.push_back({At, RandomBytes(255, Random)});
  for (std::int64_t At = 300000; At < 900000; At += 40000) Records.push_back({At, RandomBytes(200, Random)});
  Records.push_back({1200000, "", 'z', 99});
  std::string Original = RandomBytes(1000000, Random);
  WriteFile(Dir / "t", Original);
  WriteFile(Dir / "p", PatchOf(Records));
  RunResult Result = RunPreloaded(Fitpatch, {"-q", "t", "p"}, Dir.Path(),
                                  {{"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / "t").string()},
                                   {"FAULTINJECT_SHORT", "1001"},
                                   {"FAULTINJECT_LOG", (Log / "log").string()}});
  EXPECT_TRUE(fs::exists(Log / "log")) << "no write was cut short";
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "t"), Applied(Original, Records)), "");
}

}  // namespace
