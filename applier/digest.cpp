// SPDX-License-Identifier: MIT
#include "digest.h"

#include <cstring>

static std::uint64_t WordAt(const unsigned char* Bytes) {
  std::uint64_t Word;
  std::memcpy(&Word, Bytes, sizeof Word);
  return Word;
}

void Digest::MixBytes(const unsigned char* Bytes, std::size_t Count) {
  Mix(Count);
  // Four chains, each of every fourth word, so that the processor works on
  // four steps at once instead of waiting for each step's multiply: one
  // chain takes twice as long. Each starts from its own value, so that the
  // chains are no copies of each other, and they end in the one digest.
  Digest Chains[4] = {{Value}, {Value + 1}, {Value + 2}, {Value + 3}};
  constexpr std::size_t Round = 4 * 8;
  std::size_t i = 0;
  for (; Count - i >= Round; i += Round) {
    Chains[0].Mix(WordAt(Bytes + i));
    Chains[1].Mix(WordAt(Bytes + i + 8));
    Chains[2].Mix(WordAt(Bytes + i + 16));
    Chains[3].Mix(WordAt(Bytes + i + 24));
  }
  for (const Digest& Chain : Chains) Mix(Chain.Value);
  for (; Count - i >= 8; i += 8) Mix(WordAt(Bytes + i));
  // The last bytes as one word, the rest of it zeros: Count, mixed in
  // first, tells them from zeros that are bytes of their own.
  if (i < Count) {
    std::uint64_t Last = 0;
    std::memcpy(&Last, Bytes + i, Count - i);
    Mix(Last);
  }
}
