// SPDX-License-Identifier: MIT
// The fast scanner against the model's byte-by-byte block rule, on many
// random pairs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "model.h"
#include "scanner.h"

namespace {

// Drives ScanChunk the way the maker does: chunk after chunk of Chunk bytes.
std::vector<ModelRecord> FastScan(const std::string& ORG, const std::string& NEW, std::size_t Chunk) {
  std::vector<ModelRecord> Records;
  auto Org = reinterpret_cast<const unsigned char*>(ORG.data());
  auto New = reinterpret_cast<const unsigned char*>(NEW.data());
  for (std::size_t Pos = 0; Pos < NEW.size(); Pos += Chunk) {
    std::size_t Length = std::min(Chunk, NEW.size() - Pos);
    // Pos goes along as the base so that the offsets handed back count from the start of the file,
    // as the model's do, and not from the start of the chunk.
    ScanChunk(Org + Pos, New + Pos, Length, static_cast<std::int64_t>(Pos),
              [&](std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
                // A count of zero would read as a fill, and more than 255 would not fit the count
                // byte.
                EXPECT_GE(Count, 1u);
                EXPECT_LE(Count, BlockLength);
                Records.push_back({Offset, std::string(reinterpret_cast<const char*>(Data), Count)});
              });
  }
  return Records;
}

// Modified copies of a random original, each shaped to hit a kind of fault.
enum class Shape { Isolated, ShortRuns, LongRuns, AllDifferent, AroundBorders };

std::string Modify(const std::string& ORG, Shape Kind, std::mt19937_64& Random) {
  std::string NEW = ORG;
  // XOR with 1 to 255 is never XOR with zero, so the byte is sure to differ. It starts from ORG,
  // not NEW, so a second flip of the same place cannot restore the original. Places past the end
  // are ignored, which lets runs hang over it.
  auto Flip = [&](std::size_t i) {
    if (i < NEW.size()) NEW[i] = static_cast<char>(ORG[i] ^ (1 + Random() % 255));
  };
  std::size_t Size = ORG.size();
  // The shapes below take Random() % Size, which would divide by zero.
  if (Size == 0) return NEW;
  switch (Kind) {
    case Shape::Isolated:
      for (int n = 0; n < 20; n++) Flip(Random() % Size);
      break;
    case Shape::ShortRuns:
      for (int n = 0; n < 40; n++) {
        std::size_t At = Random() % Size, Len = 1 + Random() % 12;
        for (std::size_t i = At; i < At + Len; i++) Flip(i);
      }
      break;
    case Shape::LongRuns:
      for (int n = 0; n < 4; n++) {
        std::size_t At = Random() % Size, Len = 1 + Random() % 2000;
        for (std::size_t i = At; i < At + Len; i++) Flip(i);
      }
      break;
    case Shape::AllDifferent:
      for (std::size_t i = 0; i < Size; i++) Flip(i);
      break;
    case Shape::AroundBorders:  // runs that end just before, at, or just after a multiple of 255
      for (std::size_t Border = BlockLength; Border < Size; Border += BlockLength * (1 + Random() % 7)) {
        // With Border 255 and draws of 4 and 3, the run covers 251 to 257, and the block rule cuts
        // it into 251 to 254 and 255 to 257. Two draws of zero give no run at this border.
        std::size_t From = Border - std::min<std::size_t>(Border, Random() % 10);
        std::size_t To = Border + Random() % 10;
        for (std::size_t i = From; i < To; i++) Flip(i);
      }
      Flip(0);
      Flip(Size - 1);
      break;
  }
  return NEW;
}

TEST(Scanner, MatchesTheByteByByteComparisonOnRandomPairs) {
  std::mt19937_64 Random(20261222);
  const std::size_t Sizes[] = {0, 1, 7, 8, 9, 254, 255, 256, 509, 510, 511, 4095, 4096, 4097,
                               BlockLength * 40 + 3, ReadLength - 1, ReadLength, ReadLength + 1,
                               2 * ReadLength + BlockLength};
  for (std::size_t Size : Sizes) {
    std::string ORG(Size, '\0');
    for (char& Byte : ORG) Byte = static_cast<char>(Random() % 4 == 0 ? 0 : Random());
    for (Shape Kind : {Shape::Isolated, Shape::ShortRuns, Shape::LongRuns, Shape::AllDifferent, Shape::AroundBorders}) {
      std::string NEW = Modify(ORG, Kind, Random);
      // Computed once for the pair: the records must be the same whatever the chunk size.
      std::vector<ModelRecord> Expected = BlockRuns(ORG, NEW);
      // The pieces the maker reads, and small ones that put their borders
      // everywhere.
      for (std::size_t Chunk : {ReadLength, std::size_t{BlockLength}, std::size_t{BlockLength * 3}}) {
        ASSERT_EQ(FastScan(ORG, NEW, Chunk), Expected)
            << "size " << Size << ", shape " << static_cast<int>(Kind) << ", chunk " << Chunk;
      }
    }
  }
}

TEST(Scanner, CutsRunsAtMultiplesOf255) {
  std::string ORG(600, '\0'), NEW(600, '\1');
  // 600 differing bytes split into 255, 255 and the 90 left over.
  EXPECT_EQ(FastScan(ORG, NEW, ReadLength),
            (std::vector<ModelRecord>{{0, std::string(255, '\1')}, {255, std::string(255, '\1')}, {510, std::string(90, '\1')}}));
  NEW = ORG;
  // These neighbours lie on either side of the border at 255, so they make two records of one
  // byte.
  NEW[254] = NEW[255] = 'x';
  // Byte 12 stays equal, and even one equal byte ends a run, so 10 and 11 form one record and 13
  // another.
  NEW[10] = NEW[11] = NEW[13] = 'y';
  EXPECT_EQ(FastScan(ORG, NEW, ReadLength), (std::vector<ModelRecord>{{10, "yy"}, {13, "y"}, {254, "x"}, {255, "x"}}));
}

TEST(Scanner, IdenticalDataGivesNoRecord) {
  std::string Same(ReadLength, 'q');
  EXPECT_TRUE(FastScan(Same, Same, ReadLength).empty());
}

}  // namespace
