// SPDX-License-Identifier: MIT
// The scanner fuzz target's seeds (see scan_fuzz.cpp for the layout):
// equal and differing buffers, runs around the 255-byte blocks and the
// chunk borders, page-long equal stretches, positions far into the file.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "seeds.h"

namespace {

// Two control bytes, the original, and the second buffer: the modified
// data, or with Xor its difference from the original.
std::string Seed(unsigned ChunkBits, bool Xor, unsigned BaseByte, const std::string& ORG, const std::string& Second) {
  std::string Bytes;
  Bytes += static_cast<char>((ChunkBits & 63) | (Xor ? 64 : 0));
  Bytes += static_cast<char>(BaseByte);
  return Bytes + ORG + Second;
}

std::string Counting(std::size_t Length) {
  std::string Bytes(Length, '\0');
  for (std::size_t i = 0; i < Length; i++) Bytes[i] = static_cast<char>(i * 13 + 5);
  return Bytes;
}

// A difference mask with runs that end just before, at and just after
// every few multiples of 255.
std::string AroundBorders(std::size_t Length) {
  std::string Mask(Length, '\0');
  for (std::size_t Border = 255; Border < Length; Border += 255 * 3)
    for (std::size_t i = Border - 4; i < Border + 3 && i < Length; i++) Mask[i] = '\x5a';
  return Mask;
}

}  // namespace

void WriteSeeds(const std::filesystem::path& Folder) {
  // Page-long equal stretches, each followed at once by a change, which a
  // scanner that skips equal pages must not step over.
  std::string Sparse(4 * 4096 + 100, '\0');
  for (std::size_t i : {std::size_t{4096}, std::size_t{4097 + 4096}, std::size_t{8194 + 4096}, Sparse.size() - 1})
    Sparse[i] = '\x01';
  const std::vector<std::pair<const char*, std::string>> Seeds = {
      {"scan-empty", Seed(0, false, 0, "", "")},
      {"scan-equal", Seed(0, false, 0, Counting(600), Counting(600))},
      {"scan-all-different", Seed(1, false, 0, Counting(600), std::string(600, '\xff'))},
      {"scan-borders", Seed(0, true, 0, Counting(2000), AroundBorders(2000))},
      {"scan-borders-far", Seed(5, true, 255, Counting(2000), AroundBorders(2000))},
      {"scan-pages", Seed(63, true, 3, Counting(Sparse.size()), Sparse)},
      {"scan-words", Seed(2, true, 1, Counting(64), std::string("\0\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\0", 16) +
                                                       std::string(48, '\0'))},
  };
  std::filesystem::create_directories(Folder);
  for (const auto& [Name, Bytes] : Seeds) {
    std::ofstream Out(Folder / Name, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  }
}
