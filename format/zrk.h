// SPDX-License-Identifier: MIT
// The patch format, shared by Forgepatch (which writes it) and Fitpatch
// (which reads it). This header is the one place that knows its bytes.
//
//   Header, 56 bytes:
//     0   5  signature "ZRK10", no terminator
//     5   1  encoding method, 0
//     6  50  description, padded with spaces, no terminator
//
//   Records follow from byte 56 to the end of the file, back to back:
//     change record: offset (4, signed, little-endian), count (1, 1..255),
//                    count data bytes
//     fill record:   offset (4), 0, fill byte (1), repeat count (1, 0..255)
//
//   There is no record count and no end marker: fewer than 4 bytes left
//   where a record would start means the records are over.
#pragma once

#include <cstddef>
#include <cstdint>

// Signature, with a terminator for use as a C string; only the first
// MagicLength bytes are ever written to or compared with a patch.
inline constexpr char Magic[6] = "ZRK10";
inline constexpr std::size_t MagicLength = 5;

// The only encoding method there is.
inline constexpr unsigned char KnownEncodingMethod = 0;

inline constexpr std::size_t DescriptionLength = 50;
inline constexpr std::size_t DescriptionOffset = MagicLength + 1;  // behind the method byte
inline constexpr std::size_t HeaderLength = DescriptionOffset + DescriptionLength;

inline constexpr std::size_t OffsetLength = 4;
inline constexpr std::size_t RecordHeadLength = OffsetLength + 1;  // offset + count
inline constexpr std::size_t FillRecordLength = RecordHeadLength + 2;
inline constexpr unsigned MaxRecordData = 255;
inline constexpr std::size_t MaxRecordLength = RecordHeadLength + MaxRecordData;

// The maker compares in blocks of this many bytes and never lets a record
// cross a multiple of it.
inline constexpr unsigned BlockLength = 255;

// Offsets are signed 32-bit numbers: the last position a record can name is
// 2^31 - 1, so an input may be at most 2^31 bytes long.
inline constexpr std::int64_t MaxFileLength = std::int64_t{1} << 31;

inline void PutOffset(unsigned char* Out, std::int32_t Offset) {
  auto Bits = static_cast<std::uint32_t>(Offset);
  Out[0] = static_cast<unsigned char>(Bits);
  Out[1] = static_cast<unsigned char>(Bits >> 8);
  Out[2] = static_cast<unsigned char>(Bits >> 16);
  Out[3] = static_cast<unsigned char>(Bits >> 24);
}

inline std::int32_t GetOffset(const unsigned char* In) {
  std::uint32_t Bits = std::uint32_t{In[0]} | std::uint32_t{In[1]} << 8 |
                       std::uint32_t{In[2]} << 16 | std::uint32_t{In[3]} << 24;
  return static_cast<std::int32_t>(Bits);
}

// The most bytes of change records that the block rule can make of Length
// bytes of input that start at a multiple of BlockLength. R runs in one
// block are kept apart by at least R - 1 equal bytes, so they carry at most
// BlockLength + 1 - R bytes of data: R records take BlockLength + 1 +
// (RecordHeadLength - 1) * R bytes, the most when every other byte
// differs.
constexpr std::size_t MaxRecordBytes(std::size_t Length) {
  constexpr std::size_t MaxRunsPerBlock = (BlockLength + 1) / 2;
  constexpr std::size_t PerBlock = BlockLength + 1 + (RecordHeadLength - 1) * MaxRunsPerBlock;
  return (Length + BlockLength - 1) / BlockLength * PerBlock;
}

// Writes the change record for Count bytes (1 to MaxRecordData) of Data at
// file position Offset into Out, which has room for RecordHeadLength + Count
// bytes; returns the record's length.
std::size_t BuildRecord(unsigned char* Out, std::int32_t Offset, const unsigned char* Data, std::size_t Count);

// Fills Out with the 56-byte header for a patch with the given description:
// its first 50 bytes, then spaces up to the end of the field.
void BuildHeader(unsigned char (&Out)[HeaderLength], const char* Description);

// What a patch's header says.
struct PatchHeader {
  unsigned char Method;
  // The field's bytes as a C string: it ends at the first zero byte, and
  // the bytes of a header cut short read as zeros.
  char Description[DescriptionLength + 1];
};

enum class HeaderResult {
  Patch,          // *Out holds the header
  NotAPatch,      // fewer than MagicLength bytes, or another signature
  UnknownMethod,  // *Out holds the header; its method is not KnownEncodingMethod
};

// Parses the header at the front of In[0..Available), which holds the
// patch's first HeaderLength bytes, or all of them when it is shorter. A
// patch that ends after its signature has no records; its missing bytes
// count as zeros, method 0 included.
HeaderResult ParseHeader(const unsigned char* In, std::size_t Available, PatchHeader* Out);

// One record as it stands in a patch. For a change record Data points at
// Count bytes inside the parsed buffer; a fill record writes FillByte
// Count times, its repeat count (which may be 0).
struct Record {
  std::int32_t Offset;
  unsigned Count;
  bool Fill;
  unsigned char FillByte;
  const unsigned char* Data;
};

enum class ParseResult {
  Parsed,        // *Out holds the record; *Length its size in the patch
  End,           // fewer than 4 bytes: the records are over
  Truncated,     // the bytes end inside the record, after its offset
  NotAPosition,  // the record is whole, but its offset is negative
};

// Parses and checks the record at the front of In[0..Available): the one
// check of a record that both the applier and the page make before they
// write anything. Give it at least MaxRecordLength bytes when the patch has
// them, so that only the real end of the patch can make a record look
// truncated.
ParseResult ParseRecord(const unsigned char* In, std::size_t Available,
                        Record* Out, std::size_t* Length);
