// SPDX-License-Identifier: MIT
// The difference scanner's core: finds the runs of differing bytes in two
// equal-length buffers and reports one record per run.
//
// The records are exactly those of a byte-by-byte comparison in blocks of
// BlockLength bytes: a run is as long as the bytes keep differing, but it
// always ends at a multiple of BlockLength, where the next record begins.
// Equal stretches are skipped a wide step at a time, so identical data costs
// about what memcmp costs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zrk.h"

// How the maker divides its inputs. A thread takes them a chunk at a time,
// about 1 MiB: 4096 blocks, so every chunk but the last ends on a block
// border, where every run ends anyway, and the records of a chunk do not
// depend on its neighbours; and 255 pages, so every chunk starts on a page
// border. The records of a chunk go to the patch in one write, and on a
// pair that differs everywhere smaller chunks, smaller writes, are slower.
// A chunk is read in pieces of ReadLength bytes, also whole blocks, which
// stay in the core's own cache while they are compared.
inline constexpr std::size_t ChunkLength = BlockLength * 4096;
inline constexpr std::size_t ReadLength = BlockLength * 256;

namespace scanner_detail {

inline constexpr bool WordsWork = std::endian::native == std::endian::little;

inline std::uint64_t LoadWord(const unsigned char* P) {
  std::uint64_t Word;
  std::memcpy(&Word, P, sizeof Word);
  return Word;
}

// The first index in [From, To) where A and B differ, or To.
inline std::size_t FirstDifference(const unsigned char* A,
                                   const unsigned char* B, std::size_t From,
                                   std::size_t To) {
  // memcmp is the C library's vectorized loop: let it skip equal pages and
  // only look closer at a page it reports unequal.
  constexpr std::size_t Page = 4096;
  std::size_t i = From;
  while (To - i >= Page && std::memcmp(A + i, B + i, Page) == 0) i += Page;
  if (WordsWork) {
    for (; To - i >= 8; i += 8) {
      std::uint64_t Diff = LoadWord(A + i) ^ LoadWord(B + i);
      if (Diff != 0) return i + static_cast<std::size_t>(std::countr_zero(Diff)) / 8;
    }
  }
  while (i < To && A[i] == B[i]) ++i;
  return i;
}

// The first index in [From, To) where A and B are equal, or To.
inline std::size_t FirstEqual(const unsigned char* A, const unsigned char* B,
                              std::size_t From, std::size_t To) {
  constexpr std::uint64_t Ones = 0x0101010101010101u;
  constexpr std::uint64_t Highs = 0x8080808080808080u;
  std::size_t i = From;
  if (WordsWork) {
    for (; To - i >= 8; i += 8) {
      std::uint64_t Diff = LoadWord(A + i) ^ LoadWord(B + i);
      // Flags the zero bytes of Diff; the lowest flag is always exact.
      std::uint64_t Zeros = (Diff - Ones) & ~Diff & Highs;
      if (Zeros != 0) return i + static_cast<std::size_t>(std::countr_zero(Zeros)) / 8;
    }
  }
  while (i < To && A[i] != B[i]) ++i;
  return i;
}

}  // namespace scanner_detail

// Compares Length bytes of ORG (the original) and NEW (the modified data)
// that stand at file position Base, and calls
//   EmitRecord(Offset, Data, Count)
// for every run, in increasing order: Offset is the run's file position,
// Data points at the run's bytes in NEW, Count is 1 to BlockLength. Runs are
// cut at every file position that is a multiple of BlockLength. Base need
// not be a multiple of BlockLength, but no run is carried across calls, so
// consecutive calls must split the file at multiples of BlockLength.
template <class Emit>
void ScanChunk(const unsigned char* ORG, const unsigned char* NEW,
               std::size_t Length, std::int64_t Base, Emit&& EmitRecord) {
  using scanner_detail::FirstDifference;
  using scanner_detail::FirstEqual;
  std::size_t i = 0;
  while ((i = FirstDifference(ORG, NEW, i, Length)) < Length) {
    std::size_t ToBlockEnd =
        BlockLength - static_cast<std::size_t>((Base + static_cast<std::int64_t>(i)) % BlockLength);
    std::size_t BlockEnd = Length - i < ToBlockEnd ? Length : i + ToBlockEnd;
    std::size_t End = FirstEqual(ORG, NEW, i + 1, BlockEnd);
    EmitRecord(Base + static_cast<std::int64_t>(i), NEW + i, End - i);
    i = End;
  }
}
