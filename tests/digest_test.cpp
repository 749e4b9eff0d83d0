// SPDX-License-Identifier: MIT
// The digest by which Fitpatch tells that a read of the patch gives what the
// check's read of it gave: the changes another process may make in between,
// each of which must give another digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "digest.h"

namespace {

std::uint64_t DigestOf(const std::string& Bytes) {
  return ::DigestOf(reinterpret_cast<const unsigned char*>(Bytes.data()), Bytes.size());
}

// Bytes of no pattern, so that no two words are alike.
std::string Mixed(std::size_t Length) {
  std::string Bytes(Length, '\0');
  std::uint64_t State = 20270103;
  for (char& Byte : Bytes) {
    State = State * 6364136223846793005u + 1442695040888963407u;
    Byte = static_cast<char>(State >> 56);
  }
  return Bytes;
}

// What a sparse patch mostly is: zeros, fill records that repeat nothing at
// offset 0, with one record of other bytes in it.
std::string Zeros(std::size_t Length) {
  std::string Bytes(Length, '\0');
  const std::string Record("\x10\x20\0\0\x08recorded", 13);
  Bytes.replace(Length / 2, Record.size(), Record);
  return Bytes;
}

constexpr std::size_t Read = 65536;  // a whole read of the patch

struct Change {
  const char* Name;
  std::string Before;
  std::function<void(std::string&)> Make;
};
void PrintTo(const Change& Case, std::ostream* Out) { *Out << Case.Name; }

class ChangedBytes : public ::testing::TestWithParam<Change> {};

TEST_P(ChangedBytes, GiveAnotherDigest) {
  const Change& Case = GetParam();
  std::string After = Case.Before;
  Case.Make(After);
  ASSERT_NE(After, Case.Before) << "the row changes nothing";
  EXPECT_NE(DigestOf(After), DigestOf(Case.Before));
}

// Swaps the 8-byte words at byte A and byte B.
std::function<void(std::string&)> SwapWords(std::size_t A, std::size_t B) {
  return [=](std::string& Bytes) { std::swap_ranges(&Bytes[A], &Bytes[A] + 8, &Bytes[B]); };
}
// Moves Length bytes at From By bytes later, the bytes they pass moving back.
std::function<void(std::string&)> Move(std::size_t From, std::size_t Length, std::size_t By) {
  return [=](std::string& Bytes) {
    std::rotate(Bytes.begin() + static_cast<std::ptrdiff_t>(From),
                Bytes.begin() + static_cast<std::ptrdiff_t>(From + Length),
                Bytes.begin() + static_cast<std::ptrdiff_t>(From + Length + By));
  };
}
std::function<void(std::string&)> Flip(std::initializer_list<std::size_t> At, unsigned char Bits) {
  std::vector<std::size_t> Where = At;
  return [=](std::string& Bytes) {
    for (std::size_t i : Where) Bytes[i] = static_cast<char>(Bytes[i] ^ Bits);
  };
}

// The words are read four at a time, one for each of four chains: words 32
// bytes apart go to one chain, neighbours to different ones.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangedBytes,
    ::testing::Values(
        // A multiply alone moves a word's top bit nowhere but to the top:
        // two such flips in one chain would cancel.
        Change{"TopBitOfTheFirstWordsLastByte", Mixed(Read), Flip({7}, 0x80)},
        Change{"TopBitOfTheLastWordsLastByte", Mixed(Read), Flip({Read - 1}, 0x80)},
        Change{"TopBitsOfTwoWordsOfOneChain", Mixed(Read), Flip({7, 39}, 0x80)},
        Change{"TopBitsOfTwoWordsOfOneChainInZeros", Zeros(Read), Flip({Read - 33, Read - 1}, 0x80)},
        Change{"TopBitOfEveryWord", Mixed(Read), [](std::string& B) { for (std::size_t i = 7; i < Read; i += 8) B[i] ^= '\x80'; }},
        // Lengths that leave bytes after the last whole word, or after the
        // last four words, or hold less than one.
        Change{"LastByteOfAnOddLength", Mixed(Read - 3), Flip({Read - 4}, 0x01)},
        Change{"LastByteOfALengthBetweenWords", Mixed(61), Flip({60}, 0x01)},
        Change{"LastByteOfLessThanAWord", Mixed(5), Flip({4}, 0x01)},
        Change{"AZeroAddedAtTheEnd", Mixed(13), [](std::string& B) { B += '\0'; }},
        Change{"AZeroWordAddedAtTheEnd", Zeros(Read - 8), [](std::string& B) { B.append(8, '\0'); }},
        Change{"TheLastByteCut", Mixed(Read), [](std::string& B) { B.pop_back(); }},
        Change{"NeighbouringWordsTradePlaces", Mixed(Read), SwapWords(8, 16)},
        Change{"WordsOfOneChainTradePlaces", Mixed(Read), SwapWords(64, 96)},
        Change{"TheFirstAndTheLastWordTradePlaces", Mixed(Read), SwapWords(0, Read - 8)},
        Change{"AllFourChainsTradePlacesWithTheNextRound", Mixed(Read), Move(0, 32, 32)},
        Change{"BytesMovedByOne", Mixed(Read), Move(1000, 100, 1)},
        Change{"BytesMovedByAWord", Mixed(Read), Move(1000, 100, 8)},
        Change{"ARecordMovedInZeros", Zeros(Read), Move(Read / 2, 13, 3)},
        Change{"ARecordMovedByAWordInZeros", Zeros(Read), Move(Read / 2, 13, 8)},
        Change{"ARecordMovedToTheNextRoundInZeros", Zeros(Read), Move(Read / 2, 13, 32)}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Any one byte changed, at every place of lengths that end in each part of
// the digest: inside the four chains, in a word after them, in the bytes
// after the last word.
TEST(Digest, TellsEveryChangedByte) {
  for (std::size_t Length : {1, 7, 8, 31, 32, 33, 205}) {
    for (const std::string& Before : {Mixed(Length), std::string(Length, '\0')}) {
      std::uint64_t Expected = DigestOf(Before);
      for (std::size_t At = 0; At < Length; At++)
        for (unsigned char Bits : {0x01, 0x80, 0xff}) {
          std::string After = Before;
          After[At] = static_cast<char>(After[At] ^ Bits);
          EXPECT_NE(DigestOf(After), Expected) << "byte " << At << " of " << Length << " ^ " << unsigned{Bits};
        }
    }
  }
}

// Any two words trading places, the last ones part of a word too.
TEST(Digest, TellsEverySwappedPairOfWords) {
  std::string Before = Mixed(205);
  std::uint64_t Expected = DigestOf(Before);
  for (std::size_t A = 0; A + 8 <= Before.size(); A += 8)
    for (std::size_t B = A + 8; B + 8 <= Before.size(); B += 8) {
      std::string After = Before;
      SwapWords(A, B)(After);
      EXPECT_NE(DigestOf(After), Expected) << "words at " << A << " and " << B;
    }
}

// Past the reads kept one by one, Fitpatch mixes the reads' digests in
// turn: the last one changed, or two trading places, give another result.
TEST(Digest, MixedInTurnTellsTheLastOneAndTheOrder) {
  auto InTurn = [](std::initializer_list<std::uint64_t> Values) {
    Digest D;
    for (std::uint64_t Value : Values) D.Mix(Value);
    return D;
  };
  std::uint64_t A = DigestOf(Mixed(Read)), B = DigestOf(Zeros(Read));
  EXPECT_FALSE(InTurn({A, B, A}) == InTurn({A, B, B}));
  EXPECT_FALSE(InTurn({A, B, A}) == InTurn({B, A, A}));
  EXPECT_FALSE(InTurn({A, A}) == InTurn({A}));
}

}  // namespace
