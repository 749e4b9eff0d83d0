// SPDX-License-Identifier: MIT
// A quick digest of bytes read, to tell whether a second read of a file
// gives what the first one did. It guards against a file that changes
// between two reads, not against one made to collide: 64 bits, no key.
#pragma once

#include <cstddef>
#include <cstdint>

struct Digest {
  std::uint64_t Value = 0;

  // One step: a bijection of Value for each Word, and for each Value a
  // different result for each Word, so that a change to one word always
  // shows in the end. The shift carries the high bits, which the multiply
  // alone would leave where they are, down into the low ones.
  void Mix(std::uint64_t Word) {
    Value = (Value ^ Word) * 0x9e3779b97f4a7c15u;
    Value ^= Value >> 29;
  }

  // Mixes in Count and then Count bytes. The words are taken as the
  // processor holds them, so the result depends on its byte order: compare
  // digests made on one machine only.
  void MixBytes(const unsigned char* Bytes, std::size_t Count);

  bool operator==(const Digest&) const = default;
};

// The digest of Count bytes at Bytes.
inline std::uint64_t DigestOf(const unsigned char* Bytes, std::size_t Count) {
  Digest D;
  D.MixBytes(Bytes, Count);
  return D.Value;
}
