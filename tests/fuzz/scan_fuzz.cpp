// SPDX-License-Identifier: MIT
// Fuzz target: the maker's difference scanner (maker/scanner.h) on two
// equal-length buffers cut from the input, driven chunk after chunk the way
// the maker drives it, against a byte-by-byte model of the 255-byte block
// rule. Aborts at the first difference.
//
// The input:
//   byte 0   bits 0-5: the chunk length, (1 + value) * 255 bytes, or the
//                      maker's own ChunkLength for 63
//            bit 6:    0: the second buffer is the modified data;
//                      1: it is the difference (xor) from the original, so
//                      that equal stretches, which random bytes rarely give,
//                      are as easy to reach as differences
//   byte 1   the file position of the first byte: value * 32768 * 255,
//            up to just below 2^31
//   the rest the original, then the second buffer, of equal length (an odd
//            last byte is not used)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "scanner.h"

namespace {

struct Run {
  std::int64_t Offset;
  std::size_t Count;
  const unsigned char* Data;
};

// Byte by byte: a run opens at a differing byte and closes at the next
// equal byte or where its block of 255 ends, the blocks being counted from
// file position 0.
std::vector<Run> Model(const unsigned char* ORG, const unsigned char* NEW, std::size_t Length, std::int64_t Base) {
  std::vector<Run> Runs;
  bool Open = false;
  for (std::size_t i = 0; i < Length; i++) {
    std::int64_t Position = Base + static_cast<std::int64_t>(i);
    if (Open && (ORG[i] == NEW[i] || Position % 255 == 0)) Open = false;
    if (ORG[i] == NEW[i]) continue;
    if (!Open) {
      Runs.push_back({Position, 0, NEW + i});
      Open = true;
    }
    Runs.back().Count++;
  }
  return Runs;
}

// Its own allocation of exactly Length bytes, so that the sanitizer sees
// any read past the end.
std::unique_ptr<unsigned char[]> Copy(const std::uint8_t* From, std::size_t Length) {
  std::unique_ptr<unsigned char[]> Bytes(new unsigned char[Length == 0 ? 1 : Length]);
  if (Length != 0) std::memcpy(Bytes.get(), From, Length);
  return Bytes;
}

[[noreturn]] void Differs(const char* What, std::size_t Index, const std::vector<Run>& Got, const std::vector<Run>& Want) {
  fprintf(stderr, "the scanner's run %zu differs from the model's (%s): %zu runs, the model has %zu\n", Index, What,
          Got.size(), Want.size());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 2) return 0;
  unsigned ChunkBits = Data[0] & 63;
  std::size_t Chunk = ChunkBits == 63 ? ChunkLength : (1 + ChunkBits) * std::size_t{BlockLength};
  bool Xor = (Data[0] & 64) != 0;
  std::int64_t Base = std::int64_t{Data[1]} * 32768 * BlockLength;
  std::size_t Length = (Size - 2) / 2;

  auto ORG = Copy(Data + 2, Length);
  auto NEW = Copy(Data + 2 + Length, Length);
  if (Xor)
    for (std::size_t i = 0; i < Length; i++) NEW[i] ^= ORG[i];

  std::vector<Run> Got;
  for (std::size_t Pos = 0; Pos < Length; Pos += Chunk) {
    ScanChunk(ORG.get() + Pos, NEW.get() + Pos, std::min(Chunk, Length - Pos), Base + static_cast<std::int64_t>(Pos),
              [&](std::int64_t Offset, const unsigned char* Bytes, std::size_t Count) {
                Got.push_back({Offset, Count, Bytes});
              });
  }
  std::vector<Run> Want = Model(ORG.get(), NEW.get(), Length, Base);
  for (std::size_t i = 0; i < Got.size() || i < Want.size(); i++) {
    if (i >= Got.size() || i >= Want.size()) Differs("one has fewer runs", i, Got, Want);
    if (Got[i].Offset != Want[i].Offset) Differs("offset", i, Got, Want);
    if (Got[i].Count != Want[i].Count) Differs("count", i, Got, Want);
    if (Got[i].Data != Want[i].Data) Differs("data not at its place in the modified buffer", i, Got, Want);
  }
  return 0;
}
