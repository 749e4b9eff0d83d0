// SPDX-License-Identifier: MIT
// The scanner alone, on buffers in memory: bytes compared per second for
// identical, sparsely changed and entirely different data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "scanner.h"

namespace {

// 64 << 20 is 67,108,864 bytes, worked out as an int before it becomes a size_t, so a size of 2
// GiB or more needs a wider left operand.
constexpr std::size_t Size = 64 << 20;

enum Kind { Identical, Sparse, AllDifferent };

void Scan(benchmark::State& State) {
  // The fixed seed gives every run the same bytes and the same changes, which keeps results
  // comparable.
  std::mt19937_64 Random(1);
  std::vector<unsigned char> ORG(Size), NEW;
  for (auto& Byte : ORG) Byte = static_cast<unsigned char>(Random());
  NEW = ORG;
  if (State.range(0) == Sparse)
    for (int n = 0; n < 2500; n++) {  // the density of 20,000 changes in 512 MiB
      // Stopping 40 short of the end keeps a run inside NEW: At is at most Size - 41, and a run
      // reaches at most 39 bytes further.
      std::size_t At = Random() % (Size - 40);
      for (std::size_t i = At; i < At + 1 + Random() % 40; i++) NEW[i] ^= 0x5a;
    }
  if (State.range(0) == AllDifferent)
    for (auto& Byte : NEW) Byte ^= 0xff;

  // Adds up over all iterations, so the counter below divides it by their number.
  std::size_t Records = 0;
  for (auto _ : State) {
    for (std::size_t Pos = 0; Pos < Size; Pos += ReadLength) {
      std::size_t Length = std::min(ReadLength, Size - Pos);
      ScanChunk(ORG.data() + Pos, NEW.data() + Pos, Length, static_cast<std::int64_t>(Pos),
                [&](std::int64_t, const unsigned char* Data, std::size_t) { Records++, benchmark::DoNotOptimize(Data); });
    }
  }
  // Counts Size once per iteration, though two buffers of that length are compared.
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
  State.counters["records"] = static_cast<double>(Records) / static_cast<double>(State.iterations());
}

BENCHMARK(Scan)->ArgName("identical/sparse/all-different")->Arg(Identical)->Arg(Sparse)->Arg(AllDifferent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
