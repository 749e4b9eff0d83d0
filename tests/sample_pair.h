// SPDX-License-Identifier: MIT
// The small pair of files that the tests of where the patch goes and of how
// the programs are started share: an original and its modified copy, of one
// length and a few bytes apart, and their patch.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "model.h"

struct SamplePair {
  static inline const std::string Original = "The original file, version one, with some bytes to change.";
  static inline const std::string Modified = "The original file, version TWO, with more bytes to change!";
  static inline const std::string Patch = ModelPatch(Original, Modified);

  // Forgepatch's inputs in Dir: o, the original, and n, the modified copy.
  static void WriteInputs(const fs::path& Dir) {
    WriteFile(Dir / "o", Original);
    WriteFile(Dir / "n", Modified);
  }
};

// A test whose folder holds the inputs, t, the original once more for
// Fitpatch to patch, and p, their patch.
class SamplePairTest : public ::testing::Test, protected SamplePair {
 protected:
  void SetUp() override {
    WriteInputs(Dir.Path());
    WriteFile(Dir / "t", Original);
    WriteFile(Dir / "p", Patch);
  }
  TempDir Dir;
};
