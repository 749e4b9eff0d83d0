// Both programs at their edges: Forgepatch's patches beyond its write
// buffer and runs that end where its last read chunk ends, checked against a
// byte-by-byte model of the 255-byte block rule; the description option
// among and after the names; and faults that a real system gives rarely,
// made on purpose by the fault-injection library (faultinject/): read
// errors in the middle of a scan, closes that report lost writes, and a
// standard output that cannot be written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "scanner.h"
#include "texts.h"

namespace {

// ---- the block rule, byte by byte -------------------------------------------

std::string LittleEndian(std::size_t Offset) {
  std::string Bytes;
  for (int Shift = 0; Shift < 32; Shift += 8) Bytes += static_cast<char>((Offset >> Shift) & 0xff);
  return Bytes;
}

// The patch Forgepatch must write for two equal-length inputs: the header,
// then, block of 255 bytes by block, one record for each run of differing
// bytes inside the block.
std::string ModelPatch(const std::string& ORG, const std::string& NEW, const std::string& Title = "") {
  std::string Patch = std::string("ZRK10\0", 6) + Title.substr(0, 50) + std::string(50 - std::min<std::size_t>(50, Title.size()), ' ');
  for (std::size_t Block = 0; Block < NEW.size(); Block += 255) {
    std::size_t End = std::min(Block + 255, NEW.size());
    for (std::size_t i = Block; i < End;) {
      if (ORG[i] == NEW[i]) {
        i++;
        continue;
      }
      std::size_t Start = i;
      while (i < End && ORG[i] != NEW[i]) i++;
      Patch += LittleEndian(Start) + static_cast<char>(i - Start) + NEW.substr(Start, i - Start);
    }
  }
  return Patch;
}

// Where two long byte strings first differ, for a readable failure.
std::string FirstDifference(const std::string& Got, const std::string& Want) {
  if (Got == Want) return "";
  std::size_t i = 0;
  while (i < Got.size() && i < Want.size() && Got[i] == Want[i]) i++;
  return "lengths " + std::to_string(Got.size()) + " and " + std::to_string(Want.size()) +
         ", first difference at byte " + std::to_string(i);
}

std::set<std::string> Names(const fs::path& Folder) {
  std::set<std::string> Found;
  for (const auto& Entry : fs::directory_iterator(Folder)) Found.insert(Entry.path().filename().string());
  return Found;
}

// A file's bytes, or a note that it is not there.
std::string ContentsOf(const fs::path& Path) { return fs::exists(Path) ? ReadFile(Path) : "(no file)"; }

bool EndsWith(const std::string& Text, const std::string& End) {
  return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

// ---- patches beyond the maker's buffers -----------------------------------------

// Bytes From, From + Step, ... below To differ.
struct Edit {
  std::size_t From, To, Step;
};

struct ChunkCase {
  const char* Name;
  std::size_t Length;
  std::vector<Edit> Edits;
  std::size_t PatchAtLeast;  // what the case is there for: a patch this long
};
void PrintTo(const ChunkCase& Case, std::ostream* Out) { *Out << Case.Name; }

class MakerChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(MakerChunks, PatchIsTheBlockRulesAndAppliesBack) {
  const ChunkCase& Case = GetParam();
  std::mt19937_64 Random(Case.Length);
  std::string Original(Case.Length, '\0');
  for (char& Byte : Original) Byte = static_cast<char>(Random());
  std::string Modified = Original;
  for (const Edit& E : Case.Edits)
    for (std::size_t i = E.From; i < E.To; i += E.Step) Modified[i] = static_cast<char>(Original[i] ^ (1 + Random() % 255));
  std::string Expected = ModelPatch(Original, Modified);
  ASSERT_GE(Expected.size(), Case.PatchAtLeast);

  TempDir Dir;
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  WriteFile(Dir / "copy", Original);
  RunResult Made = RunSilent(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path());
  EXPECT_EQ(Made.Output, "");
  ASSERT_EQ(Made.Status, 0);
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "p"), Expected), "");

  RunResult Applied = RunSilent(Fitpatch, {"-q", "copy", "p"}, Dir.Path());
  EXPECT_EQ(Applied.Output, "");
  EXPECT_EQ(Applied.Status, 0);
  // A wrong patch can name far offsets: look at the length before the bytes.
  ASSERT_EQ(fs::file_size(Dir / "copy"), Modified.size());
  EXPECT_EQ(FirstDifference(ReadFile(Dir / "copy"), Modified), "");
}

constexpr std::size_t Chunk = ChunkLength;

INSTANTIATE_TEST_SUITE_P(
    Table, MakerChunks,
    ::testing::Values(
        // Several MiB of patch: a chunk of changes, a stretch of one-byte
        // records, sparse changes, a run over a chunk border, the last byte.
        ChunkCase{"SeveralMiBOfDenseChanges",
                  3 * Chunk + 777,
                  {{0, Chunk, 1},
                   {Chunk, Chunk + Chunk / 2, 2},
                   {Chunk + Chunk / 2, 2 * Chunk - 1000, 7},
                   {2 * Chunk - 1000, 2 * Chunk + 1000, 1},
                   {3 * Chunk, 3 * Chunk + 777, 3},
                   {3 * Chunk + 776, 3 * Chunk + 777, 1}},
                  5u << 19},
        ChunkCase{"EveryByteOfTwoFullChunks", 2 * Chunk, {{0, 2 * Chunk, 1}}, 2u << 20},
        ChunkCase{"RunEndsWithTheLastFullChunk", 2 * Chunk, {{5, 6, 1}, {2 * Chunk - 600, 2 * Chunk, 1}}, 0},
        ChunkCase{"OnlyTheLastByteOfOneFullChunk", Chunk, {{Chunk - 1, Chunk, 1}}, 0},
        ChunkCase{"RunOverTheChunkBorderThenTheLastByte", 2 * Chunk + 1,
                  {{Chunk - 300, Chunk + 300, 1}, {2 * Chunk, 2 * Chunk + 1, 1}}, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---- the description option anywhere ------------------------------------------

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
  Modified[1] = 'A', Modified[254] = Modified[255] = '\xff';
  TempDir Dir;
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  RunResult Result = RunSilent(Forgepatch, Case.Args, Dir.Path());
  EXPECT_EQ(Result.Output, Case.Output);
  ASSERT_EQ(Result.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(ModelPatch(Original, Modified, Case.Title)));
}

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

// ---- faults on purpose ------------------------------------------------------------

// Sets environment variables for the life of the object and puts back what
// was there before: the programs started meanwhile inherit them.
class Environment {
 public:
  explicit Environment(const std::vector<std::pair<std::string, std::string>>& Variables) {
    for (const auto& [Name, Value] : Variables) {
      const char* Old = getenv(Name.c_str());
      Saved.emplace_back(Name, Old == nullptr ? std::nullopt : std::optional<std::string>(Old));
      setenv(Name.c_str(), Value.c_str(), 1);
    }
  }
  ~Environment() {
    for (auto Each = Saved.rbegin(); Each != Saved.rend(); ++Each) {
      if (Each->second)
        setenv(Each->first.c_str(), Each->second->c_str(), 1);
      else
        unsetenv(Each->first.c_str());
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

// What to break, in the terms of faultinject.c.
struct Fault {
  std::string Call;       // read, write or close
  std::string File;       // a name in the test's folder, or * for any
  long Skip = 0;          // matching calls that still succeed
  int Error = EIO;
  bool OnlyWritten = false;
};

#ifdef FAULTINJECT_LIBRARY
constexpr bool CanInject = true;
const std::string Library = FAULTINJECT_LIBRARY;
#else
constexpr bool CanInject = false;
const std::string Library;
#endif

// Runs Program with the library preloaded and the given variables. The
// sanitizers' runtime wants to be loaded first; preloading is what this is
// about, so that check is off.
RunResult RunWith(const std::string& Program, const std::vector<std::string>& Args, const fs::path& Dir,
                  std::vector<std::pair<std::string, std::string>> Variables) {
  const char* Asan = getenv("ASAN_OPTIONS");
  Variables.emplace_back("ASAN_OPTIONS", std::string(Asan == nullptr ? "" : std::string(Asan) + ":") +
                                             "verify_asan_link_order=0");
  Variables.emplace_back("LD_PRELOAD", Library);
  Environment Set(Variables);
  return RunSilent(Program, Args, Dir);
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("the fault-injection library is preloaded into Linux programs only");
    SKIP_UNDER_LAUNCHER("a library preloaded for the launcher does not reach a program it runs (a static one least of all)");
    if (!CanInject)
      GTEST_SKIP() << "the fault-injection library needs LD_PRELOAD and /proc/self/fd, which only Linux has";
  }
  // Runs Program with F made, and checks that the fault happened at all
  // (else the run says nothing about how the program meets it).
  RunResult RunFaulty(const std::string& Program, const std::vector<std::string>& Args, const Fault& F) {
    fs::remove(Log / "log");
    RunResult Result = RunWith(Program, Args, Dir.Path(),
                               {{"FAULTINJECT_CALL", F.Call},
                                {"FAULTINJECT_PATH", (fs::canonical(Dir.Path()) / F.File).string()},
                                {"FAULTINJECT_SKIP", std::to_string(F.Skip)},
                                {"FAULTINJECT_ERRNO", std::to_string(F.Error)},
                                {"FAULTINJECT_WRITTEN", F.OnlyWritten ? "1" : "0"},
                                {"FAULTINJECT_LOG", (Log / "log").string()}});
    EXPECT_TRUE(fs::exists(Log / "log")) << "the " << F.Call << " fault was never made";
    return Result;
  }
  TempDir Dir;
  TempDir Log;  // apart, so that Dir holds only what the test and the program made
};

// ---- Forgepatch under faults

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
    std::set<std::string> Before = Names(Dir.Path());

    RunResult Quiet = RunFaulty(Forgepatch, {"-q", "o", "n", "p"}, Case.F);
    EXPECT_EQ(Quiet.Output, Case.Message);
    EXPECT_EQ(Quiet.Status, 1);
    EXPECT_EQ(Names(Dir.Path()), Before);
    if (Existing) {
      EXPECT_EQ(ContentsOf(Dir / "p"), "keep me");
    }

    RunResult Loud = RunFaulty(Forgepatch, {"o", "n", "p"}, Case.F);
    EXPECT_TRUE(EndsWith(Loud.Output, Case.Message)) << Loud.Output;
    EXPECT_EQ(Loud.Status, 1);
    EXPECT_EQ(Names(Dir.Path()), Before);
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

// ---- Fitpatch under faults

struct ApplierFaultCase {
  const char* Name;
  Fault F;
  std::string Message;
};
void PrintTo(const ApplierFaultCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ApplierFault : public FaultTest, public ::testing::WithParamInterface<ApplierFaultCase> {};

TEST_P(ApplierFault, IsAFailureThatSaysWhy) {
  const ApplierFaultCase& Case = GetParam();
  WriteFile(Dir / "t", std::string(200000, 't'));
  // Two records far apart: two writes into the target.
  WriteFile(Dir / "p", ModelPatch("tttt", "abtt") + LittleEndian(100000) + '\3' + "xyz");
  RunResult Result = RunFaulty(Fitpatch, {"-q", "t", "p"}, Case.F);
  EXPECT_EQ(Result.Output, Case.Message);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(Names(Dir.Path()), (std::set<std::string>{"p", "t"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplierFault,
    ::testing::Values(
        // Only the close after the writes: Fitpatch may open and close the
        // target once to test it.
        ApplierFaultCase{"CloseOfTheTargetFails", {"close", "t", 0, EIO, true}, "Cannot write t: Input/output error\n"},
        ApplierFaultCase{"WriteErrorInTheTarget", {"write", "t", 1, EIO}, "Cannot write t: Input/output error\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---- standard output that cannot be written

struct StdoutCase {
  const char* Name;
  std::string Mode;  // FAULTINJECT_STDOUT
};
void PrintTo(const StdoutCase& Case, std::ostream* Out) { *Out << Case.Name; }

class BrokenStdout : public FaultTest, public ::testing::WithParamInterface<StdoutCase> {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    const char* Device = GetParam().Mode == "full" ? "/dev/full" : "/dev/ptmx";
    if (!IsSkipped() && !fs::is_character_file(Device)) GTEST_SKIP() << "no " << Device << " here";
  }
  RunResult Run(const std::string& Program, const std::vector<std::string>& Args) {
    return RunWith(Program, Args, Dir.Path(), {{"FAULTINJECT_STDOUT", GetParam().Mode}});
  }
};

// The progress texts cannot be shown: a fault like any other. With -q
// nothing is shown, so nothing fails, which also shows that the run with
// the library loaded is otherwise a good one.
TEST_P(BrokenStdout, MakesForgepatchFailWithoutAPatch) {
  std::string Original(600, '\0'), Modified(600, '\0');
  Modified[300] = 'x';
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);
  EXPECT_EQ(Run(Forgepatch, {"o", "n", "p"}).Status, 1);
  EXPECT_EQ(Names(Dir.Path()), (std::set<std::string>{"n", "o"}));

  WriteFile(Dir / "p", "keep me");
  EXPECT_EQ(Run(Forgepatch, {"-d", "Title", "o", "n", "p"}).Status, 1);
  EXPECT_EQ(Names(Dir.Path()), (std::set<std::string>{"n", "o", "p"}));
  EXPECT_EQ(ContentsOf(Dir / "p"), "keep me");

  EXPECT_EQ(Run(Forgepatch, {"-q", "o", "n", "p"}).Status, 0);
  EXPECT_EQ(Hex(ContentsOf(Dir / "p")), Hex(ModelPatch(Original, Modified)));
}

TEST_P(BrokenStdout, MakesFitpatchFail) {
  std::string Patch = ModelPatch("tttt", "tAtt");
  WriteFile(Dir / "p", Patch);
  WriteFile(Dir / "t", "tttt");
  EXPECT_EQ(Run(Fitpatch, {"t", "p"}).Status, 1);

  WriteFile(Dir / "t", "tttt");
  EXPECT_EQ(Run(Fitpatch, {"-q", "t", "p"}).Status, 0);
  EXPECT_EQ(ReadFile(Dir / "t"), "tAtt");
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokenStdout,
                         ::testing::Values(StdoutCase{"FullDevice", "full"}, StdoutCase{"HungUpTerminal", "hangup"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
