// SPDX-License-Identifier: MIT
// Forgepatch -g: a modified file longer than the original makes a patch of
// the common part's records, then the modified file's every byte past the
// original's end in records cut at multiples of 255; Fitpatch applied to a
// copy of the original makes it the modified file. A shorter modified file
// is refused before anything is created, and without -g different lengths
// are refused as ever.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "scanner.h"
#include "texts.h"

namespace {

// A pair: the original's length, the modified file's, and what the
// modified file holds.
enum class Tail { Random, Zeros };
struct GrowthCase {
  const char* Name;
  std::size_t OrgSize, NewSize;
  Tail Bytes = Tail::Random;
  std::vector<std::size_t> Changed{};  // positions of the common part that differ
};
void PrintTo(const GrowthCase& Case, std::ostream* Out) { *Out << Case.Name; }

class Growth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, PatchIsTheModelsAndMakesTheModifiedFile) {
  const GrowthCase& Case = GetParam();
  std::mt19937_64 Random(Case.NewSize);
  std::string Original = RandomBytes(Case.OrgSize, Random);
  std::string Modified = Original.substr(0, std::min(Case.OrgSize, Case.NewSize));
  for (std::size_t i : Case.Changed) Modified[i] = static_cast<char>(~Modified[i]);
  if (Case.NewSize > Case.OrgSize)
    Modified += Case.Bytes == Tail::Zeros ? Repeat('\0', Case.NewSize - Case.OrgSize)
                                          : RandomBytes(Case.NewSize - Case.OrgSize, Random);
  std::string Expected = ModelPatch(Original, Modified);

  ExpectRoundTrip({"-g"}, Original, Modified, Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Growth,
    ::testing::Values(
        GrowthCase{"TailStartsOnABlockBorder", 510, 1400},
        GrowthCase{"TailStartsInsideABlock", 300, 1000, Tail::Random, {3, 200}},
        GrowthCase{"TailOfOneByte", 100, 101},
        GrowthCase{"TailOfZeros", 256, 700, Tail::Zeros},
        // A run that ends at the original's end stays a record of its own.
        GrowthCase{"ChangesRightBeforeTheEnd", 300, 310, Tail::Random, {295, 296, 297, 298, 299}},
        GrowthCase{"ChangesRightBeforeABorderEnd", 510, 520, Tail::Random, {509}},
        GrowthCase{"EmptyOriginal", 0, 600},
        GrowthCase{"EqualLengthsAsWithout", 600, 600, Tail::Random, {1, 254, 255, 599}},
        // Longer than the maker's reads and chunks, from inside a block.
        GrowthCase{"MuchLongerThanTheOriginal", 1000, 3 * ChunkLength + 123, Tail::Random, {999}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// What the run prints: the tail is a change, so the patch is kept; with
// equal lengths and nothing changed -g leaves the run as it was.
TEST(Growth, PrintsWhatARunPrintsAndKeepsATailOnlyPatch) {
  TempDir Dir;
  WriteFile(Dir / "o", "same");
  WriteFile(Dir / "n", "same plus");
  RunResult Made = RunSilent(Forgepatch, {"-g", "o", "n", "p"}, Dir.Path());
  EXPECT_EQ(Made.Output, MakerRun);
  EXPECT_EQ(Made.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(Header() + Change(4, " plus")));

  WriteFile(Dir / "n", "same");
  Made = RunSilent(Forgepatch, {"o", "-g", "n", "q"}, Dir.Path());
  EXPECT_EQ(Made.Output, MakerNoChanges);
  EXPECT_EQ(Made.Status, 0);
  EXPECT_FALSE(fs::exists(Dir / "q"));
}

// Refusals of lengths: nothing is created and an existing output stays.
class GrowthRefusal : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(GrowthRefusal, LeavesTheOutputAlone) {
  const CommandLineCase& Case = GetParam();
  TempDir Dir;
  WriteFile(Dir / "o", Repeat('o', 300));
  WriteFile(Dir / "short", Repeat('s', 299));
  WriteFile(Dir / "long", Repeat('l', 301));
  WriteFile(Dir / "p", "keep me");
  RunResult Result = RunSilent(Forgepatch, Case.Args, Dir.Path());
  EXPECT_EQ(Result.Output, Case.Output);
  EXPECT_EQ(Result.Status, Case.Status);
  EXPECT_EQ(ReadFile(Dir / "p"), "keep me");
}

const std::string Shorter = "Cannot make a patch of short: it is shorter than o, and a patch cannot shorten a file\n";
const std::string Mismatch = "Images doesnt match (length)!!\n";

INSTANTIATE_TEST_SUITE_P(
    Table, GrowthRefusal,
    ::testing::Values(CommandLineCase{"ShorterWithGrow", {"-g", "o", "short", "p"}, Shorter, 1},
                      CommandLineCase{"ShorterWithGrowQuiet", {"-q", "o", "short", "-g", "p"}, Shorter, 1},
                      CommandLineCase{"ShorterWithout", {"o", "short", "p"}, Mismatch, 1},
                      CommandLineCase{"ShorterWithoutQuiet", {"-q", "o", "short", "p"}, "", 1},
                      CommandLineCase{"LongerWithout", {"o", "long", "p"}, Mismatch, 1},
                      CommandLineCase{"LongerWithoutQuiet", {"o", "long", "p", "-q"}, "", 1}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
