// SPDX-License-Identifier: MIT
// The maker's scan on files, through both of its paths: all in one thread,
// and worker threads with chunks small enough that small inputs cross many
// chunk borders. Both must write the same patch, byte for byte, and fail
// the same way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "harness.h"
#include "model.h"
#include "maker.h"
#include "scan.h"
#include "files.h"
#include "output.h"
#include "zrk.h"

// The scan works on the maker's own state (maker.h), set here as the
// maker's main sets it. A failed run ends through EndProcess, which here
// throws the run's failure, so that the test sees it; the scan ends a run
// only once its threads have ended.
namespace {

[[noreturn]] void ThrowFailure(const FailedRun& Run) { throw Run; }

// What a test expects of a failure; a Name of nullptr stands for the
// output's name.
struct Expected {
  Why Reason;
  const char* Action;
  const char* Name;
  int Error;
};

void ExpectFailure(const FailedRun& Got, const Expected& Want, const std::string& Output, const std::string& Where) {
  EXPECT_EQ(Got.Reason, Want.Reason) << Where;
  EXPECT_EQ(std::string(Got.Action != nullptr ? Got.Action : ""), std::string(Want.Action != nullptr ? Want.Action : ""))
      << Where;
  EXPECT_EQ(std::string(Got.Name), Want.Name != nullptr ? std::string(Want.Name) : Output) << Where;
  EXPECT_EQ(Got.Error, Want.Error) << Where;
}

struct MakersState : ::testing::Environment {
  void SetUp() override {
    Quiet = 1;
    File1 = "original";
    File2 = "modified";
    Messages = std::tmpfile();
    EndProcess = ThrowFailure;
  }
};
const auto* const State = ::testing::AddGlobalTestEnvironment(new MakersState);

}  // namespace

namespace {

struct Scanned {
  std::string Records;  // the output: everything the scan wrote
  bool ChangeFound;
};

// How a scan divides its work.
struct Split {
  unsigned Threads;
  std::size_t Chunk, Read;
};

// Scans Dir/original against Dir/modified as Forgepatch does once the
// header is out, taking Length (default: the original's size) as the
// measured length, and NewLength (default: Length) as the modified file's,
// and writes to Output (default: a file in Dir).
Scanned Scan(const TempDir& Dir, Split How, std::int64_t Length = -1, const std::string& Output = "",
             std::int64_t NewLength = -1) {
  std::string OrgPath = (Dir / File1).string(), NewPath = (Dir / File2).string();
  std::string OutPath = Output.empty() ? (Dir / "patch").string() : Output;
  ORGFile = std::fopen(OrgPath.c_str(), "rb");
  NEWFile = std::fopen(NewPath.c_str(), "rb");
  if (ORGFile == nullptr || NEWFile == nullptr) throw std::runtime_error("cannot open the inputs");
  ImgSize = Length >= 0 ? Length : FileLength(ORGFile);
  NEWSize = NewLength >= 0 ? NewLength : ImgSize;
  ChangeFound = 0;
  NameOutput(OutPath.c_str());
  if (!CreateOutput()) throw std::runtime_error("cannot create the output");
  try {
    ScanInputs(How.Threads, How.Chunk, How.Read);
  } catch (...) {
    DiscardOutput();
    std::fclose(ORGFile);
    std::fclose(NEWFile);
    throw;
  }
  std::fclose(ORGFile);
  std::fclose(NEWFile);
  if (!FinishOutput()) throw std::runtime_error("cannot finish the output");
  return {Output.empty() ? ReadFile(OutPath) : "", ChangeFound != 0};
}

// Pairs of inputs, each shaped to reach a path of the scan: no record, a
// few, records on every chunk border, more records than a chunk's output
// slot holds at once.
enum class Shape { Identical, Sparse, AroundBorders, AllDifferent, EveryOtherByte };

std::string Modify(const std::string& ORG, Shape Kind, std::size_t Chunk, std::mt19937_64& Random) {
  std::string NEW = ORG;
  auto Flip = [&](std::size_t i) {
    if (i < NEW.size()) NEW[i] = static_cast<char>(ORG[i] ^ (1 + Random() % 255));
  };
  switch (Kind) {
    case Shape::Identical:
      break;
    case Shape::Sparse:
      for (std::size_t n = 0; n < NEW.size() / 2000 + 1; n++) Flip(Random() % std::max<std::size_t>(NEW.size(), 1));
      break;
    case Shape::AroundBorders:
      for (std::size_t Border = 0; Border <= NEW.size(); Border += Chunk)
        for (std::size_t i = Border - std::min<std::size_t>(Border, 3); i < Border + 3; i++) Flip(i);
      break;
    case Shape::AllDifferent:
      for (std::size_t i = 0; i < NEW.size(); i++) Flip(i);
      break;
    case Shape::EveryOtherByte:  // a record of one byte for every two: three times the input
      for (std::size_t i = 0; i < NEW.size(); i += 2) Flip(i);
      break;
  }
  return NEW;
}

TEST(ParallelScan, WritesWhatOneThreadWritesOnPairsThatCrossChunkBorders) {
  std::mt19937_64 Random(20261222);
  TempDir Dir;
  // Chunks of one block, of a few read in one piece, and of a few read in
  // pieces whose borders fall inside them.
  const std::size_t Lengths[][2] = {{BlockLength, BlockLength}, {BlockLength * 4, BlockLength}, {BlockLength * 7, BlockLength * 2}};
  for (auto [Chunk, Read] : Lengths) {
    const std::size_t Sizes[] = {0, 1, BlockLength, Chunk - 1, Chunk, Chunk + 1, 5 * Chunk + 17, 61 * Chunk};
    for (std::size_t Size : Sizes) {
      std::string ORG(Size, '\0');
      for (char& Byte : ORG) Byte = static_cast<char>(Random() % 3 == 0 ? 0 : Random());
      for (Shape Kind : {Shape::Identical, Shape::Sparse, Shape::AroundBorders, Shape::AllDifferent, Shape::EveryOtherByte}) {
        WriteFile(Dir / File1, ORG);
        WriteFile(Dir / File2, Modify(ORG, Kind, Chunk, Random));
        Scanned One = Scan(Dir, {1, Chunk, Read});
        EXPECT_EQ(One.ChangeFound, !One.Records.empty());
        for (unsigned Threads : {2u, 3u, MaxScanThreads}) {
          Scanned Many = Scan(Dir, {Threads, Chunk, Read});
          ASSERT_TRUE(Many.Records == One.Records && Many.ChangeFound == One.ChangeFound)
              << Threads << " threads, chunks of " << Chunk << " read " << Read << " at a time, " << Size
              << " bytes, shape " << static_cast<int>(Kind) << ": " << Many.Records.size() << " bytes against "
              << One.Records.size();
        }
      }
    }
  }
}

// The lengths the maker uses, on a pair of a little more than 40 chunks,
// two of them changed everywhere.
TEST(ParallelScan, WritesWhatOneThreadWritesWithTheMakersLengths) {
  std::mt19937_64 Random(7);
  TempDir Dir;
  std::string ORG(40 * ChunkLength + 1000, '\0');
  for (char& Byte : ORG) Byte = static_cast<char>(Random());
  std::string NEW = Modify(ORG, Shape::Sparse, ChunkLength, Random);
  for (std::size_t i = 3 * ChunkLength; i < 5 * ChunkLength + 9; i++) NEW[i] = static_cast<char>(~ORG[i]);
  WriteFile(Dir / File1, ORG);
  WriteFile(Dir / File2, NEW);
  Scanned One = Scan(Dir, {1, ChunkLength, ReadLength});
  EXPECT_TRUE(Scan(Dir, {MaxScanThreads, ChunkLength, ReadLength}).Records == One.Records);
}

// A chunk that begins with scattered one-byte changes and then differs in
// every byte: its records fill its slot to the last few bytes, where a
// 255-byte record no longer fits but one 5 bytes shorter would. The record
// must go to an emptied slot, not past the slot's end, and no thread may
// wait for ever; the patch is the model's, in one thread and in several.
TEST(ParallelScan, ARecordThatDoesNotFitTheRestOfItsSlotGoesToTheNext) {
  // The room of a slot, as the maker sizes it: a chunk and a sixteenth.
  constexpr std::size_t Room = ChunkLength + ChunkLength / 16;
  // The records of a chunk with Scattered one-byte changes, every third
  // byte, and every byte from there on changed, as the block rule cuts
  // them; whether one of 255 bytes meets a slot with 255 to 259 bytes left.
  auto MeetsTheEdge = [&](std::size_t Scattered) {
    std::vector<std::size_t> Lengths(Scattered, RecordHeadLength + 1);
    std::size_t From = 3 * Scattered;
    if (From % BlockLength != 0) Lengths.push_back(RecordHeadLength + BlockLength - From % BlockLength);
    for (std::size_t At = (From + BlockLength - 1) / BlockLength * BlockLength; At < ChunkLength; At += BlockLength)
      Lengths.push_back(RecordHeadLength + BlockLength);
    std::size_t Used = 0;
    bool Met = false;
    for (std::size_t Length : Lengths) {
      if (Used + Length > Room) {
        Met = Met || (Length == RecordHeadLength + BlockLength && Used + Length - 5 <= Room);
        Used = 0;
      }
      Used += Length;
    }
    return Met;
  };
  std::vector<std::size_t> Shapes;
  for (std::size_t Scattered = 15000; Scattered < 40000 && Shapes.size() < 3; Scattered++)
    if (MeetsTheEdge(Scattered)) Shapes.push_back(Scattered);
  ASSERT_EQ(Shapes.size(), 3u) << "no chunk shape meets the slot's edge";

  std::mt19937_64 Random(11);
  TempDir Dir;
  std::string ORG(12 * ChunkLength, '\0');
  for (char& Byte : ORG) Byte = static_cast<char>(Random());
  std::string NEW = ORG;
  for (std::size_t Chunk = 0; Chunk < 12; Chunk++) {
    std::size_t Base = Chunk * ChunkLength, Scattered = Shapes[Chunk % Shapes.size()];
    for (std::size_t i = 0; i < ChunkLength; i += i < 3 * Scattered ? 3 : 1)
      NEW[Base + i] = static_cast<char>(~ORG[Base + i]);
  }
  WriteFile(Dir / File1, ORG);
  WriteFile(Dir / File2, NEW);
  std::string Wanted = ModelPatch(ORG, NEW).substr(Header().size());
  Scanned One = Scan(Dir, {1, ChunkLength, ReadLength});
  EXPECT_EQ(FirstDifference(One.Records, Wanted), "") << "one thread";
  for (unsigned Threads : {2u, MaxScanThreads}) {
    Scanned Many = Scan(Dir, {Threads, ChunkLength, ReadLength});
    EXPECT_EQ(FirstDifference(Many.Records, Wanted), "") << Threads << " threads";
  }
}

// A longer modified file: the records of the common part, then its tail
// read in pieces whose borders fall inside it or on a block border, the
// model's in one thread and in several.
TEST(ParallelScan, TheModifiedFilesTailFollowsTheCommonPartInPiecesOfAnyBorder) {
  std::mt19937_64 Random(31);
  TempDir Dir;
  const std::size_t Read = BlockLength * 2;
  const std::size_t Lengths[][2] = {{0, 1}, {0, 5 * Read + 7}, {BlockLength, 3 * Read}, {Read + 10, 4 * Read - 3},
                                    {3 * Read - 1, 3 * Read + 1}, {17, 3 * Read + BlockLength}};
  for (auto [OrgSize, NewSize] : Lengths) {
    std::string ORG(OrgSize, '\0'), NEW(NewSize, '\0');
    for (char& Byte : ORG) Byte = static_cast<char>(Random());
    for (std::size_t i = 0; i < NewSize; i++)
      NEW[i] = static_cast<char>(i < OrgSize && Random() % 4 != 0 ? ORG[i] : Random() % 2 == 0 ? 0 : Random());
    if (OrgSize > 0) NEW[OrgSize - 1] = static_cast<char>(~ORG[OrgSize - 1]);  // a run that ends at the original's end
    WriteFile(Dir / File1, ORG);
    WriteFile(Dir / File2, NEW);
    std::string Wanted = ModelPatch(ORG, NEW).substr(Header().size());
    for (unsigned Threads : {1u, 4u}) {
      Scanned Got = Scan(Dir, {Threads, BlockLength * 4, Read}, static_cast<std::int64_t>(OrgSize), "",
                         static_cast<std::int64_t>(NewSize));
      EXPECT_EQ(FirstDifference(Got.Records, Wanted), "") << OrgSize << " to " << NewSize << ", " << Threads << " threads";
      EXPECT_TRUE(Got.ChangeFound);
    }
  }
}

struct FailureCase {
  const char* Name;
  std::size_t OrgSize, NewSize;
  std::int64_t Measured;  // the length the scan is told
  const char* Output;     // "" for a file in the test's folder
  Expected Failure;
  // Inputs that differ in every other byte: each chunk's records overflow
  // its slot, so the failure comes while threads wait for their slots to
  // be written.
  bool SlotsOverflow = false;
  std::int64_t MeasuredNew = -1;  // the modified file's length the scan is told; -1: Measured
};
void PrintTo(const FailureCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ParallelScanFailure : public ::testing::TestWithParam<FailureCase> {};

// Every thread has ended when a failure is reported: the same scan then
// runs again in the same process.
TEST_P(ParallelScanFailure, EndsTheRunAsOneThreadDoes) {
  const FailureCase& Case = GetParam();
  TempDir Dir;
  std::string ORG(Case.OrgSize, 'o'), NEW(Case.NewSize, 'n');
  if (Case.SlotsOverflow)
    for (std::size_t i = 1; i < NEW.size(); i += 2) NEW[i] = 'o';
  for (unsigned Threads : {1u, 4u, MaxScanThreads}) {
    for (int Round = 0; Round < 2; Round++) {
      WriteFile(Dir / File1, ORG);
      WriteFile(Dir / File2, NEW);
      try {
        Scan(Dir, {Threads, BlockLength * 4, BlockLength * 2}, Case.Measured, Case.Output, Case.MeasuredNew);
        ADD_FAILURE() << Threads << " threads: the scan did not fail";
      } catch (const FailedRun& F) {
        std::string Output = *Case.Output != '\0' ? Case.Output : (Dir / "patch").string();
        ExpectFailure(F, Case.Failure, Output, std::to_string(Threads) + " threads");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ParallelScanFailure,
    ::testing::Values(
        FailureCase{"OriginalCutShort", 100 * BlockLength, 130 * BlockLength, 130 * BlockLength, "", {Why::LengthChanged, nullptr, "original", 0}},
        FailureCase{"ModifiedCutShort", 130 * BlockLength, 100 * BlockLength + 3, 130 * BlockLength, "", {Why::LengthChanged, nullptr, "modified", 0}},
        FailureCase{"OriginalGrown", 130 * BlockLength + 1, 130 * BlockLength, 130 * BlockLength, "", {Why::LengthChanged, nullptr, "original", 0}},
        FailureCase{"ModifiedGrown", 130 * BlockLength, 130 * BlockLength + 1, 130 * BlockLength, "", {Why::LengthChanged, nullptr, "modified", 0}},
        FailureCase{"DiskFull", 1200 * BlockLength, 1200 * BlockLength, 1200 * BlockLength, "/dev/full", {Why::SystemError, "write", nullptr, ENOSPC}},
        FailureCase{"ModifiedCutShortWhileSlotsOverflow", 1200 * BlockLength, 900 * BlockLength + 3, 1200 * BlockLength, "",
                    {Why::LengthChanged, nullptr, "modified", 0}, true},
        // A longer modified file (-g): its tail is read after the scan, and
        // each input must end at its own length.
        FailureCase{"ModifiedCutShortInItsTail", 130 * BlockLength, 140 * BlockLength + 3, 130 * BlockLength, "",
                    {Why::LengthChanged, nullptr, "modified", 0}, false, 150 * BlockLength},
        FailureCase{"ModifiedGrownPastItsTail", 130 * BlockLength, 150 * BlockLength + 1, 130 * BlockLength, "",
                    {Why::LengthChanged, nullptr, "modified", 0}, false, 150 * BlockLength},
        FailureCase{"OriginalGrownBeforeATail", 130 * BlockLength + 1, 150 * BlockLength, 130 * BlockLength, "",
                    {Why::LengthChanged, nullptr, "original", 0}, false, 150 * BlockLength},
        FailureCase{"DiskFullInTheTail", 100, 1200 * BlockLength, 100, "/dev/full",
                    {Why::SystemError, "write", nullptr, ENOSPC}, false, 1200 * BlockLength},
        FailureCase{"DiskFullWhileSlotsOverflow", 1200 * BlockLength, 1200 * BlockLength, 1200 * BlockLength, "/dev/full",
                    {Why::SystemError, "write", nullptr, ENOSPC}, true}),
    [](const ::testing::TestParamInfo<FailureCase>& Info) { return std::string(Info.param.Name); });

TEST(ParallelScan, ReportsAReadErrorOfAnInput) {
  TempDir Dir;
  for (unsigned Threads : {1u, 4u}) {
    WriteFile(Dir / File2, std::string(10 * BlockLength, 'n'));
    fs::create_directory(Dir / File1);  // opens, but gives a read error
    try {
      Scan(Dir, {Threads, BlockLength * 4, BlockLength * 2}, 10 * BlockLength);
      ADD_FAILURE() << Threads << " threads: the scan did not fail";
    } catch (const FailedRun& F) {
      ExpectFailure(F, {Why::SystemError, "read", "original", EISDIR}, "", std::to_string(Threads) + " threads");
    }
  }
}

}  // namespace
