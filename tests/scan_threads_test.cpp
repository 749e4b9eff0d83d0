// SPDX-License-Identifier: MIT
// Forgepatch's scan with the threads the system gives it: all it asks for,
// a few and then no more (a limit on processes), or none, so that the
// calling thread scans alone. Whichever, the patch is the whole one, even
// where a thread's records are far more than the patch's write buffer.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <random>
#include <string>

#include "harness.h"
#include "model.h"
#include "scanner.h"

namespace {

// How many lines of the log say What.
std::size_t Lines(const std::string& Log, const std::string& What) {
  std::size_t Count = 0;
  for (std::size_t At = Log.find(What); At != std::string::npos; At = Log.find(What, At + 1)) Count++;
  return Count;
}

unsigned ProcessorsHere() {
  cpu_set_t Allowed;
  CPU_ZERO(&Allowed);
  return sched_getaffinity(0, sizeof Allowed, &Allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&Allowed)) : 1;
}

struct ThreadsCase {
  const char* Name;
  int Allowed;  // threads the system starts before it refuses; -1: all
};
void PrintTo(const ThreadsCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ScanThreads : public FaultTest, public ::testing::WithParamInterface<ThreadsCase> {};

// A pair of five chunks and a bit that differs in every other byte after
// its first chunk: each chunk's records there (a byte each) take three times
// the chunk, several MiB, far more than the 256 KiB write buffer, which still
// holds the first chunk's few records when they come; and each thread's slot
// fills many times before its chunk ends.
TEST_P(ScanThreads, TheWholePatchComesOutWhateverTheSystemGives) {
  const ThreadsCase& Case = GetParam();
  std::mt19937_64 Random(41);
  std::string Original = RandomBytes(5 * ChunkLength + 1001, Random), Modified = Original;
  // A few changes first, whose records wait in the buffer when the dense
  // ones come.
  for (std::size_t At = 7; At < ChunkLength; At += 100000) Modified[At] = static_cast<char>(~Modified[At]);
  for (std::size_t At = ChunkLength; At < Modified.size(); At += 2) Modified[At] = static_cast<char>(~Modified[At]);
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  WriteFile(Dir / "t", Original);
  std::string Patch = ModelPatch(Original, Modified);
  unsigned Wanted = std::min(ProcessorsHere(), 8u);
  if (Case.Allowed != 0 && Wanted < 2) GTEST_SKIP() << "one processor here: the scan runs in one thread anyway";

  fs::remove(Log / "log");
  RunResult Made = RunPreloaded(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path(),
                                {{"FAULTINJECT_THREADS", std::to_string(Case.Allowed < 0 ? 1000 : Case.Allowed)},
                                 {"FAULTINJECT_LOG", (Log / "log").string()}});
  std::string Logged = ContentsOf(Log / "log");
  std::size_t Started = Case.Allowed < 0 ? Wanted : std::min<std::size_t>(Case.Allowed, Wanted);
  EXPECT_EQ(Lines(Logged, "thread-started"), Started) << Logged;
  bool Refused = Wanted >= 2 && Case.Allowed >= 0 && static_cast<unsigned>(Case.Allowed) < Wanted;
  EXPECT_EQ(Lines(Logged, "thread-refused"), Refused ? 1u : 0u) << "a thread was asked for after a refusal";
  EXPECT_EQ(Made.Output, "");
  EXPECT_EQ(Made.Status, 0);
  ASSERT_EQ(FirstDifference(ContentsOf(Dir / "p"), Patch), "");

  RunResult Applied = RunSilent(Fitpatch, {"-q", "t", "p"}, Dir.Path());
  EXPECT_EQ(Applied.Status, 0);
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "t"), Modified), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ScanThreads,
                         ::testing::Values(ThreadsCase{"EveryThreadStarts", -1},
                                           ThreadsCase{"TwoStartThenTheSystemRefuses", 2},
                                           ThreadsCase{"NoneStarts", 0}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
