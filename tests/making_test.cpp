// SPDX-License-Identifier: MIT
// The patch Forgepatch writes for a pair, byte for byte: the header, then
// one record for each run of differing bytes, cut at every multiple of 255,
// checked on a worked example, by hand, and against the block rule of the
// model on patches larger than the maker's buffers and runs that end where
// its read chunks end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "scanner.h"

namespace {

// The worked example: 600 zero bytes, changed at 1-2 and at 254-256.
TEST(Making, TheWorkedExampleIsByteForByte) {
  TempDir Dir;
  std::string Modified = Repeat('\0', 600);
  Modified[1] = 'A';
  Modified[2] = 'B';
  Modified[254] = Modified[255] = Modified[256] = '\xff';
  WriteFile(Dir / "o", Repeat('\0', 600));
  WriteFile(Dir / "n", Modified);
  RunResult Result = RunSilent(Forgepatch, {"-d", "Demo", "o", "n", "p"}, Dir.Path());
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(std::string("ZRK10\0Demo", 10) + Repeat(' ', 46) +
                                          std::string("\x01\0\0\0\x02" "AB" "\xfe\0\0\0\x01\xff" "\xff\0\0\0\x02\xff\xff", 20)));
}

TEST(Making, RunsAreCutAtBlockBordersAndNeverBridgeAGap) {
  TempDir Dir;
  std::string Original(600, '\0'), Modified;
  for (int i = 0; i < 600; i++) Original[i] = static_cast<char>(i % 251);
  Modified = Original;
  auto Flip = [&](int From, int To) {
    for (int i = From; i <= To; i++) Modified[i] = static_cast<char>(Original[i] ^ 0x5a);
  };
  Flip(10, 10), Flip(100, 102), Flip(250, 259), Flip(505, 520), Flip(599, 599);
  WriteFile(Dir / "o", Original);
  WriteFile(Dir / "n", Modified);

  std::string Expected = Header();
  for (auto [Offset, Count] : {std::pair{10, 1}, {100, 3}, {250, 5}, {255, 5}, {505, 5}, {510, 11}, {599, 1}})
    Expected += Change(Offset, Modified.substr(Offset, Count));
  ASSERT_EQ(Expected.size(), 122u);
  EXPECT_EQ(RunSilent(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path()).Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(Expected));
}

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
  std::string Original = RandomBytes(Case.Length, Random), Modified = Original;
  for (const Edit& E : Case.Edits)
    for (std::size_t i = E.From; i < E.To; i += E.Step) Modified[i] = static_cast<char>(Original[i] ^ (1 + Random() % 255));
  std::string Expected = ModelPatch(Original, Modified);
  ASSERT_GE(Expected.size(), Case.PatchAtLeast);
  ExpectRoundTrip({}, Original, Modified, Expected);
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

}  // namespace
