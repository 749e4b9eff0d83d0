// SPDX-License-Identifier: MIT
// What the tests expect, worked out apart from the programs: the bytes of a
// patch, the 255-byte block rule that decides a pair's records, and what a
// patch's records do to a file. It shares no code with the programs, so
// that a fault in theirs cannot hide in the expectation as well.
//
// A patch: a 56-byte header ("ZRK10", encoding method 0, a 50-byte
// description padded with spaces), then records. A record is a signed
// 32-bit little-endian offset and a count: 1 to 255 bytes of data follow,
// or, for a count of 0, a fill of one byte repeated 0 to 255 times.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

inline std::string OffsetBytes(std::int32_t Offset) {
  auto Bits = static_cast<std::uint32_t>(Offset);
  std::string Bytes;
  for (int Shift = 0; Shift < 32; Shift += 8) Bytes += static_cast<char>((Bits >> Shift) & 0xff);
  return Bytes;
}

inline std::string Header(const std::string& Description = "") {
  std::string Field = Description.substr(0, std::min<std::size_t>(50, Description.find('\0')));
  return std::string("ZRK10\0", 6) + Field + std::string(50 - Field.size(), ' ');
}

// A change record; Data is 1 to 255 bytes.
inline std::string Change(std::int32_t Offset, const std::string& Data) {
  return OffsetBytes(Offset) + static_cast<char>(Data.size()) + Data;
}

inline std::string Fill(std::int32_t Offset, char Byte, unsigned char Repeat) {
  return OffsetBytes(Offset) + '\0' + Byte + static_cast<char>(Repeat);
}

// ---- the block rule ------------------------------------------------------------

// A record of the maker's: Data replaces the bytes at Offset.
struct ModelRecord {
  std::int64_t Offset;
  std::string Data;
  bool operator==(const ModelRecord&) const = default;
};
inline std::ostream& operator<<(std::ostream& Out, const ModelRecord& R) {
  return Out << "{" << R.Offset << ", " << R.Data.size() << " bytes}";
}

// The records of a pair of equal length, byte by byte: the inputs in blocks
// of 255 bytes, and in each block one record for every run of differing
// bytes. A run ends at the next equal byte or at the end of its block.
inline std::vector<ModelRecord> BlockRuns(const std::string& ORG, const std::string& NEW) {
  std::vector<ModelRecord> Runs;
  for (std::size_t Block = 0; Block < NEW.size(); Block += 255) {
    std::size_t End = std::min<std::size_t>(Block + 255, NEW.size());
    for (std::size_t i = Block; i < End;) {
      if (ORG[i] == NEW[i]) {
        i++;
        continue;
      }
      std::size_t Start = i;
      while (i < End && ORG[i] != NEW[i]) i++;
      Runs.push_back({static_cast<std::int64_t>(Start), NEW.substr(Start, i - Start)});
    }
  }
  return Runs;
}

// The records of a longer modified file's bytes past the original's end
// (Forgepatch -g): every byte, zeros too, in records that end at the next
// multiple of 255 or at the end of the file, whatever ends the original.
inline std::vector<ModelRecord> TailRuns(std::size_t OriginalLength, const std::string& NEW) {
  std::vector<ModelRecord> Runs;
  for (std::size_t Start = OriginalLength; Start < NEW.size();) {
    std::size_t End = std::min<std::size_t>((Start / 255 + 1) * 255, NEW.size());
    Runs.push_back({static_cast<std::int64_t>(Start), NEW.substr(Start, End - Start)});
    Start = End;
  }
  return Runs;
}

// The patch Forgepatch must write for a pair: of equal length, or (with -g)
// a modified file that is longer, whose common part's records come first
// and are never joined with the tail's.
inline std::string ModelPatch(const std::string& ORG, const std::string& NEW, const std::string& Title = "") {
  std::string Patch = Header(Title);
  std::vector<ModelRecord> Runs = BlockRuns(ORG, NEW.substr(0, ORG.size()));
  for (const ModelRecord& R : TailRuns(ORG.size(), NEW)) Runs.push_back(R);
  for (const ModelRecord& R : Runs) Patch += Change(static_cast<std::int32_t>(R.Offset), R.Data);
  return Patch;
}

// ---- what records do to a file -----------------------------------------------

// A record as a test means it: Bytes to write at Offset, or, where Bytes is
// empty, a fill of Repeat times Byte (a change record always has data).
struct Put {
  std::int64_t Offset;
  std::string Bytes;
  char Byte = 0;
  unsigned Repeat = 0;
  bool IsFill() const { return Bytes.empty(); }
  std::int64_t Written() const { return IsFill() ? Repeat : static_cast<std::int64_t>(Bytes.size()); }
  std::string Data() const { return IsFill() ? std::string(Repeat, Byte) : Bytes; }
};

inline std::string Encoded(const Put& R) {
  auto Offset = static_cast<std::int32_t>(R.Offset);
  return R.IsFill() ? Fill(Offset, R.Byte, static_cast<unsigned char>(R.Repeat)) : Change(Offset, R.Bytes);
}

inline std::string PatchOf(const std::vector<Put>& Records, const std::string& Title = "") {
  std::string Patch = Header(Title);
  for (const Put& R : Records) Patch += Encoded(R);
  return Patch;
}

// Writes Bytes into Target at Offset, growing it with zeros where needed.
inline void WriteAt(std::string& Target, std::size_t Offset, const std::string& Bytes) {
  if (Target.size() < Offset + Bytes.size()) Target.resize(Offset + Bytes.size(), '\0');
  Target.replace(Offset, Bytes.size(), Bytes);
}

// Target with Bytes written at Offset.
inline std::string WrittenAt(std::string Target, std::size_t Offset, const std::string& Bytes) {
  WriteAt(Target, Offset, Bytes);
  return Target;
}

// What the records do, one at a time and in order, to a file that holds
// Target; a fill that repeats nothing leaves it as it is.
inline std::string Applied(std::string Target, const std::vector<Put>& Records) {
  for (const Put& R : Records)
    if (R.Written() > 0) WriteAt(Target, static_cast<std::size_t>(R.Offset), R.Data());
  return Target;
}
