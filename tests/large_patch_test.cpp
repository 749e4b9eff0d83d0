// SPDX-License-Identifier: MIT
// Fitpatch on a large hand-built patch: thousands of change and fill
// records of every shape (records that join end to start, overlaps where a
// later record must win, fills that repeat nothing, growth past the end,
// offsets next to 2^31 - 1), checked against a small model of the target
// that shares no code with the applier.
//
// The patch is far longer than the applier's 64 KiB patch buffer, so that
// records straddle the buffer's refills, and holds a run of adjacent
// records longer than its 1 MiB write buffer. The target is a sparse file
// just under 2 GiB, of which only the first few MiB hold data.
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"

namespace {

constexpr std::int64_t Page = 4096;
constexpr std::int64_t DataLength = 4 << 20;          // the target's bytes that are not zero
constexpr std::int64_t TargetLength = 0x7fff0000;     // the rest of it is a hole
constexpr std::int64_t FarStart = TargetLength - (64 << 10);  // records near the limit go here
constexpr std::int64_t LastPosition = 0x7fffffff;     // the greatest offset there is
// Every record lands in [0, LowEnd) or [HighStart, LastPosition]; the
// test compares these two windows byte for byte and checks spots between.
constexpr std::int64_t LowEnd = DataLength + (64 << 10);
constexpr std::int64_t HighStart = FarStart - (64 << 10);

// The target's bytes before patching.
unsigned char OriginalAt(std::int64_t Position) {
  if (Position >= DataLength) return 0;
  auto P = static_cast<std::uint64_t>(Position);
  return static_cast<unsigned char>(P * 131 + (P >> 9) + (P >> 17) + 1);
}

// The target after the records, as pages of written bytes over the
// original, and its length.
class TargetModel {
 public:
  void Apply(const Put& R) {
    for (std::int64_t i = 0; i < R.Written(); i++) {
      std::int64_t Position = R.Offset + i;
      Written& P = Pages[Position / Page];
      P.Bytes[Position % Page] = static_cast<unsigned char>(R.IsFill() ? R.Byte : R.Bytes[static_cast<std::size_t>(i)]);
      P.Set.set(Position % Page);
      Length = std::max(Length, Position + 1);
    }
  }
  unsigned char At(std::int64_t Position) const {
    auto Found = Pages.find(Position / Page);
    if (Found != Pages.end() && Found->second.Set.test(Position % Page)) return Found->second.Bytes[Position % Page];
    return OriginalAt(Position);
  }
  bool Touched(std::int64_t Position) const {
    auto Found = Pages.find(Position / Page);
    return Found != Pages.end() && Found->second.Set.test(Position % Page);
  }
  std::int64_t Length = TargetLength;

 private:
  struct Written {
    std::array<unsigned char, Page> Bytes{};
    std::bitset<Page> Set;
  };
  std::map<std::int64_t, Written> Pages;
};

// Builds the records with a fixed seed. Offsets stay in [0, DataLength)
// or in [FarStart, LastPosition].
class Generator {
 public:
  std::vector<Put> Records;
  std::int64_t LongestRun = 0;  // bytes of the longest run of joined records

  Generator() {
    while (Records.size() < 9000) {
      if (Records.size() >= 4000 && LongestRun == 0) LongRun(1 << 20);
      switch (Random() % 12) {
        case 0: case 1: case 2: case 3: Add(Any(Between(0, DataLength - 256))); break;
        case 4: case 5: Chain(Between(0, DataLength - 256 * 30), 2 + Random() % 30); break;
        case 6: case 7: Overlap(); break;
        case 8: Add(Nothing(Between(0, DataLength - 1))); break;
        case 9: Add(Any(Between(FarStart, TargetLength + 2000))); break;
        case 10: Chain(Between(TargetLength - 3000, TargetLength + 3000), 2 + Random() % 20); break;
        case 11: Overlap(); break;
      }
    }
    // The last positions: a record ending at 2^31 - 2, and a fill at
    // 2^31 - 1 that repeats nothing and so must not make the file longer.
    Add(Change(LastPosition - 255, 255));
    Add(Change(LastPosition - 300, 100));
    Add(Nothing(LastPosition));
  }

 private:
  std::int64_t Between(std::int64_t From, std::int64_t To) {
    return From + static_cast<std::int64_t>(Random() % static_cast<std::uint64_t>(To - From + 1));
  }
  Put Change(std::int64_t Offset, unsigned Count) {
    Put R{Offset, std::string(Count, '\0')};
    for (char& Byte : R.Bytes) Byte = static_cast<char>(Random());
    return R;
  }
  Put Fill(std::int64_t Offset, unsigned Repeat) { return Put{Offset, "", static_cast<char>(Random()), Repeat}; }
  Put Nothing(std::int64_t Offset) { return Fill(Offset, 0); }
  Put Any(std::int64_t Offset) {
    unsigned Size = Random() % 8 == 0 ? 255 : 1 + Random() % 255;
    switch (Random() % 8) {
      case 0: case 1: return Fill(Offset, Size);
      case 2: return Nothing(Offset);
      default: return Change(Offset, Size);
    }
  }
  void Add(const Put& R) { Records.push_back(R); }
  // Records that each start where the one before ended; a fill that
  // repeats nothing may stand between them.
  std::int64_t Chain(std::int64_t At, std::size_t Count) {
    std::int64_t Start = At;
    for (std::size_t n = 0; n < Count && At < LastPosition - 255; n++) {
      Add(Any(At));
      At += Records.back().Written();
    }
    return At - Start;
  }
  // A record over part or all of an earlier one, often the one just
  // before it, which the applier may still hold in its write buffer.
  void Overlap() {
    if (Records.empty()) return;
    const Put& Earlier = Records[Random() % 3 == 0 ? Random() % Records.size() : Records.size() - 1];
    std::int64_t Span = std::max<std::int64_t>(Earlier.Written(), 1);
    std::int64_t At = std::max<std::int64_t>(0, Earlier.Offset + Between(-40, Span - 1));
    Add(Any(At));
  }
  // Joined records over exactly Exact bytes (the applier's write buffer
  // fills up exactly), then more joined records, then records back inside
  // the run, which must win over it.
  void LongRun(std::int64_t Exact) {
    std::int64_t Start = 1 << 20, At = Start;
    while (At - Start < Exact) {
      std::int64_t Left = Exact - (At - Start);
      unsigned Size = static_cast<unsigned>(std::min<std::int64_t>(Left, Random() % 4 == 0 ? 1 + Random() % 255 : 255));
      Add(Random() % 3 == 0 ? Fill(At, Size) : Change(At, Size));
      At += Size;
      if (Random() % 50 == 0) Add(Nothing(At));
    }
    for (int n = 0; n < 600; n++) {
      Add(Any(At));
      At += Records.back().Written();
    }
    LongestRun = At - Start;
    Add(Change(Start + 10, 200));
    Add(Fill(Start + Exact - 100, 255));
    Add(Change(Start, 1));
  }
  std::mt19937_64 Random{20260704};
};

struct Fixture {
  std::vector<Put> Records;
  std::string Patch;
  std::set<std::int64_t> RecordStarts;  // positions in the patch
  std::int64_t LongestRun;
  TargetModel Model;
};

const Fixture& Large() {
  static const Fixture F = [] {
    Fixture F;
    Generator G;
    F.Records = G.Records;
    F.LongestRun = G.LongestRun;
    F.Patch = Header("Large patch");
    for (const Put& R : F.Records) {
      bool Low = R.Offset >= 0 && R.Offset + R.Written() <= LowEnd;
      bool High = R.Offset >= HighStart && R.Offset <= LastPosition && R.Offset + R.Written() <= LastPosition + 1;
      if (!Low && !High) throw std::logic_error("a record outside the compared windows");
      F.RecordStarts.insert(static_cast<std::int64_t>(F.Patch.size()));
      F.Patch += Encoded(R);
      F.Model.Apply(R);
    }
    return F;
  }();
  return F;
}

// The original target: a sparse file of TargetLength bytes with data in
// its first DataLength bytes. False where the file system has no holes.
bool MakeTarget(const fs::path& Path) {
  std::string Data(static_cast<std::size_t>(DataLength), '\0');
  for (std::int64_t i = 0; i < DataLength; i++) Data[static_cast<std::size_t>(i)] = static_cast<char>(OriginalAt(i));
  return MakeSparse(Path, TargetLength, 0, Data);
}

// Compares the file's bytes in [From, To) with Expected(position); empty
// when equal, else where and how they first differ.
template <class Want>
std::string Mismatch(const fs::path& Path, std::int64_t From, std::int64_t To, Want Expected) {
  std::string Bytes = ReadRange(Path, From, static_cast<std::size_t>(To - From));
  if (static_cast<std::int64_t>(Bytes.size()) != To - From)
    return "only " + std::to_string(Bytes.size()) + " bytes from " + std::to_string(From);
  std::int64_t Wrong = 0, First = -1;
  for (std::int64_t i = 0; i < To - From; i++) {
    if (static_cast<unsigned char>(Bytes[static_cast<std::size_t>(i)]) != Expected(From + i)) {
      if (First < 0) First = From + i;
      Wrong++;
    }
  }
  if (Wrong == 0) return "";
  return std::to_string(Wrong) + " wrong bytes, the first at " + std::to_string(First) + ": " +
         std::to_string(static_cast<unsigned char>(Bytes[static_cast<std::size_t>(First - From)])) + " instead of " +
         std::to_string(Expected(First));
}

class LargePatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MakeTarget(Dir / "t")) GTEST_SKIP() << "this file system has no sparse files";
  }
  TempDir Dir;
};

TEST_F(LargePatch, TheFixtureReachesTheBufferEdges) {
  const Fixture& F = Large();
  EXPECT_GT(F.Records.size(), 9000u);
  EXPECT_GT(F.Patch.size(), 16u * 65536) << "many refills of the 64 KiB patch buffer";
  EXPECT_GT(F.LongestRun, (1 << 20) + 50000) << "one run of joined records beyond the 1 MiB write buffer";
  // Records straddle the first buffer's end and every 64 KiB of the patch.
  EXPECT_FALSE(F.RecordStarts.count(56 + 65536));
  for (std::int64_t Edge = 65536; Edge < static_cast<std::int64_t>(F.Patch.size()); Edge += 65536)
    EXPECT_FALSE(F.RecordStarts.count(Edge)) << Edge;
}

struct TailCase {
  const char* Name;
  std::string Tail;  // bytes after the last record
};
void PrintTo(const TailCase& Case, std::ostream* Out) { *Out << Case.Name; }

class LargePatchApplied : public LargePatch, public ::testing::WithParamInterface<TailCase> {};

TEST_P(LargePatchApplied, GivesWhatTheModelGives) {
  const Fixture& F = Large();
  WriteFile(Dir / "p", F.Patch + GetParam().Tail);
  RunResult Result = RunSilent(Fitpatch, {"-q", "t", "p"}, Dir.Path());
  EXPECT_EQ(Result.Output, "");
  ASSERT_EQ(Result.Status, 0);

  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(Dir / "t")), F.Model.Length);
  EXPECT_EQ(F.Model.Length, LastPosition) << "the fill at the last position writes nothing";
  auto Want = [&](std::int64_t Position) { return F.Model.At(Position); };
  EXPECT_EQ(Mismatch(Dir / "t", 0, LowEnd, Want), "") << "in the data at the start";
  EXPECT_EQ(Mismatch(Dir / "t", HighStart, F.Model.Length, Want), "") << "near the end";
  // Spots between the two regions that no record names: still holes.
  std::mt19937_64 Random(5);
  for (int n = 0; n < 200; n++) {
    std::int64_t Spot = LowEnd + static_cast<std::int64_t>(Random() % static_cast<std::uint64_t>(HighStart - LowEnd));
    ASSERT_FALSE(F.Model.Touched(Spot));
    EXPECT_EQ(ReadRange(Dir / "t", Spot, 1), std::string(1, '\0')) << "at " << Spot;
  }
}

INSTANTIATE_TEST_SUITE_P(Tails, LargePatchApplied,
                         ::testing::Values(TailCase{"NoTail", ""}, TailCase{"ThreeTrailingBytes", "\x7f\x00\x01"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct DamageCase {
  const char* Name;
  std::string Tail;     // what damages the end of the patch
  std::string Message;  // what Fitpatch says
};
void PrintTo(const DamageCase& Case, std::ostream* Out) { *Out << Case.Name; }

class LargePatchDamaged : public LargePatch, public ::testing::WithParamInterface<DamageCase> {};

// Every record is checked before the first is written, however far the
// damage stands behind it.
TEST_P(LargePatchDamaged, ChangesNothing) {
  WriteFile(Dir / "p", Large().Patch + GetParam().Tail);
  RunResult Result = RunSilent(Fitpatch, {"-q", "t", "p"}, Dir.Path());
  EXPECT_EQ(Result.Output, GetParam().Message);
  EXPECT_EQ(Result.Status, 1);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(Dir / "t")), TargetLength);
  EXPECT_EQ(Mismatch(Dir / "t", 0, LowEnd, OriginalAt), "");
  EXPECT_EQ(Mismatch(Dir / "t", HighStart, TargetLength, OriginalAt), "");
}

const std::string Cut = "Cannot apply p: it ends inside a record, the patch is damaged\n";

INSTANTIATE_TEST_SUITE_P(
    Table, LargePatchDamaged,
    ::testing::Values(
        DamageCase{"LastRecordCut", Change(100, "abcdef").substr(0, 8), Cut},
        DamageCase{"LastFillCut", std::string("\x10\0\0\0\0\x41", 6), Cut},
        DamageCase{"NegativeOffsetLast", Change(-2, "zz"), "Seek Failed\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
