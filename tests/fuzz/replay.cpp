// SPDX-License-Identifier: MIT
// Runs the fuzz target's checks without the fuzzer, on files:
//   apply_replay FILE_OR_FOLDER...        every input through the target
//   apply_replay --write-seeds FOLDER     writes the seed corpus into FOLDER
//                                         first (name FOLDER again to replay it)
// scan_replay does the same for the scanner's target.
// Exits non-zero (by abort) at the first input whose run breaks a rule.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "seeds.h"

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size);

namespace fs = std::filesystem;

static void Replay(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Bytes;
  Bytes << In.rdbuf();
  std::string Data = Bytes.str();
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(Data.data()), Data.size());
}

int main(int argc, char** argv) {
  std::vector<fs::path> Inputs;
  for (int i = 1; i < argc; i++) {
    std::string Word = argv[i];
    if (Word == "--write-seeds" && i + 1 < argc) {
      WriteSeeds(argv[++i]);
      continue;
    }
    Inputs.emplace_back(Word);
  }
  LLVMFuzzerInitialize(&argc, &argv);
  std::size_t Count = 0;
  for (const fs::path& Input : Inputs) {
    if (fs::is_directory(Input)) {
      for (const auto& Entry : fs::directory_iterator(Input)) Replay(Entry.path()), Count++;
    } else {
      Replay(Input), Count++;
    }
  }
  fprintf(stderr, "%zu inputs replayed\n", Count);
  return 0;
}
