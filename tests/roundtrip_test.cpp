// SPDX-License-Identifier: MIT
// Forgepatch then Fitpatch on a copy of the original gives the modified
// file, byte for byte, for many random pairs.
#include <gtest/gtest.h>

#include <random>

#include "harness.h"

namespace {

// Makes random pairs of equal length, runs both programs on them in one temporary folder and
// compares the patched copy with the modified file. The fixed seed repeats the same pairs on every
// run, and each pair overwrites the files of the one before.
TEST(RoundTrip, TurnsACopyOfTheOriginalIntoTheModifiedFile) {
  std::mt19937_64 Random(7);
  TempDir Dir;
  for (int Pair = 0; Pair < 40; Pair++) {
    // Pair 0 is empty; every fourth pair after it may reach 300000 bytes, the others 3000.
    std::size_t Size = Pair == 0 ? 0 : 1 + Random() % (Pair % 4 == 0 ? 300000 : 3000);
    std::string Original(Size, '\0');
    for (char& Byte : Original) Byte = static_cast<char>(Random() % 3 == 0 ? 0 : Random());
    std::string Modified = Original;
    std::size_t Edits = Size == 0 ? 0 : 1 + Random() % 50;
    for (std::size_t n = 0; n < Edits; n++) {
      std::size_t At = Random() % Size, Length = 1 + Random() % (n % 5 == 0 ? 1000 : 8);
      // The bound clips an edit that would run past the end, so the length never changes.
      for (std::size_t i = At; i < std::min(Size, At + Length); i++) Modified[i] = static_cast<char>(Random());
    }
    WriteFile(Dir / "original", Original);
    WriteFile(Dir / "modified", Modified);
    WriteFile(Dir / "copy", Original);

    RunResult Made = RunProgram(Forgepatch, {"-q", "original", "modified", "patch.zrk"}, Dir.Path());
    ASSERT_EQ(Made.Status, 0) << "pair " << Pair << ": " << Made.Output << Made.Errors;
    RunResult Applied = RunProgram(Fitpatch, {"-q", "copy", "patch.zrk"}, Dir.Path());
    ASSERT_EQ(Applied.Status, 0) << "pair " << Pair << ": " << Applied.Output << Applied.Errors;
    EXPECT_EQ(Made.Output + Made.Errors + Applied.Output + Applied.Errors, "");
    ASSERT_TRUE(ReadFile(Dir / "copy") == Modified) << "pair " << Pair << ", " << Size << " bytes";
  }
}

}  // namespace
