// SPDX-License-Identifier: MIT
// The format's reading on buffers: the header and what refuses it, the two
// forms of a record and where a patch can end, and the room that the
// records of a stretch can take.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scanner.h"
#include "zrk.h"

namespace {

// Runs byte strings through ParseRecord and ParseHeader and compares the results with tables of
// expected values. Each table row is a struct of input and expected fields, and gtest runs the
// parameterized test once for each row, under the row's name. Two plain tests follow: one adds up
// the records ScanChunk makes of a dense pattern and holds the sum against MaxRecordBytes, the
// other checks the byte order of stored offsets.
struct ParseCase {
  const char* Name;
  std::string Bytes;
  ParseResult Result;
  std::int32_t Offset;
  unsigned Count;
  bool Fill;
  std::size_t Length;
};
void PrintTo(const ParseCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RecordParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RecordParse, ReadsTheFields) {
  const ParseCase& Case = GetParam();
  Record R{};
  std::size_t Length = 0;
  auto In = reinterpret_cast<const unsigned char*>(Case.Bytes.data());
  ASSERT_EQ(ParseRecord(In, Case.Bytes.size(), &R, &Length), Case.Result);
  // Rows with another result hold zeros as placeholders in the remaining fields, so there is
  // nothing to compare.
  if (Case.Result != ParseResult::Parsed) return;
  EXPECT_EQ(R.Offset, Case.Offset);
  EXPECT_EQ(R.Count, Case.Count);
  EXPECT_EQ(R.Fill, Case.Fill);
  // Length covers the whole record: four offset bytes, the count byte and the data, so a change of
  // 255 bytes takes 260.
  EXPECT_EQ(Length, Case.Length);
  // A zero count byte marks a fill, with its value in byte 5 and its repeat in byte 6. Otherwise
  // R.Data must point into the input itself, not at a copy.
  if (Case.Fill)
    EXPECT_EQ(R.FillByte, static_cast<unsigned char>(Case.Bytes[5]));
  else
    EXPECT_EQ(R.Data, In + 5);
}

// The explicit length keeps the zeros, which would otherwise end the string after its first byte.
const std::string Offset254("\xfe\0\0\0", 4);

// Fewer than four bytes left are the end, while a whole offset with nothing after it is cut short.
// Truncated comes before NotAPosition: a negative offset with count 2 and one data byte gives
// Truncated. The count 3 and "ab" are separate literals because a and b are hex digits and would
// join the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordParse,
    ::testing::Values(
        ParseCase{"Nothing", "", ParseResult::End, 0, 0, false, 0},
        ParseCase{"ThreeLeftoverBytes", "abc", ParseResult::End, 0, 0, false, 0},
        ParseCase{"OffsetOnly", Offset254, ParseResult::Truncated, 0, 0, false, 0},
        ParseCase{"ChangeOfOne", Offset254 + "\x01Z", ParseResult::Parsed, 254, 1, false, 6},
        ParseCase{"ChangeMissingData", Offset254 + "\x03" "ab", ParseResult::Truncated, 0, 0, false, 0},
        ParseCase{"ChangeOf255", Offset254 + "\xff" + std::string(255, 'd') + "next", ParseResult::Parsed, 254, 255, false, 260},
        ParseCase{"Fill", std::string("\x20\0\0\0\0\xff\x05", 7), ParseResult::Parsed, 32, 5, true, 7},
        ParseCase{"FillRepeatingNothing", std::string("\x20\0\0\0\0\xff\0", 7), ParseResult::Parsed, 32, 0, true, 7},
        ParseCase{"FillMissingRepeat", std::string("\x20\0\0\0\0\xff", 6), ParseResult::Truncated, 0, 0, false, 0},
        ParseCase{"FillMissingByte", std::string("\x20\0\0\0\0", 5), ParseResult::Truncated, 0, 0, false, 0},
        ParseCase{"NegativeOffset", "\xff\xff\xff\xff\x01Z", ParseResult::NotAPosition, 0, 0, false, 0},
        ParseCase{"NegativeOffsetCutShort", "\xff\xff\xff\xff\x02Z", ParseResult::Truncated, 0, 0, false, 0},
        ParseCase{"NegativeFill", std::string("\0\0\0\x80\0\xff\x05", 7), ParseResult::NotAPosition, 0, 0, false, 0},
        ParseCase{"LargestOffset", "\xff\xff\xff\x7f\x01Z", ParseResult::Parsed, 0x7fffffff, 1, false, 6}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct HeaderCase {
  const char* Name;
  std::string Bytes;
  HeaderResult Result;
  unsigned char Method;
  std::string Description;  // as a C string reads it
};
void PrintTo(const HeaderCase& Case, std::ostream* Out) { *Out << Case.Name; }

class HeaderParse : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderParse, TellsAPatchAndItsDescription) {
  const HeaderCase& Case = GetParam();
  PatchHeader Header{};
  std::memset(&Header, 'x', sizeof Header);  // nothing of it may be left unset
  auto In = reinterpret_cast<const unsigned char*>(Case.Bytes.data());
  ASSERT_EQ(ParseHeader(In, Case.Bytes.size(), &Header), Case.Result);
  if (Case.Result == HeaderResult::NotAPatch) return;
  EXPECT_EQ(Header.Method, Case.Method);
  // This also checks the terminator: the memset left no zero in the struct, so ParseHeader has to
  // end a description cut after "abc" itself.
  EXPECT_EQ(std::string(Header.Description), Case.Description);
}

const std::string Title50(50, 't');

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderParse,
    ::testing::Values(
        HeaderCase{"Empty", "", HeaderResult::NotAPatch, 0, ""},
        HeaderCase{"FourBytesOfTheSignature", "ZRK1", HeaderResult::NotAPatch, 0, ""},
        HeaderCase{"AnotherSignature", "ZRK11" + std::string(51, ' '), HeaderResult::NotAPatch, 0, ""},
        HeaderCase{"SignatureAlone", "ZRK10", HeaderResult::Patch, 0, ""},
        HeaderCase{"CutInTheDescription", std::string("ZRK10\0abc", 9), HeaderResult::Patch, 0, "abc"},
        HeaderCase{"Whole", std::string("ZRK10\0", 6) + Title50, HeaderResult::Patch, 0, Title50},
        HeaderCase{"RecordsAfterIt", std::string("ZRK10\0", 6) + Title50 + "records", HeaderResult::Patch, 0, Title50},
        HeaderCase{"ZeroInTheDescription", std::string("ZRK10\0ab\0cd", 11), HeaderResult::Patch, 0, "ab"},
        HeaderCase{"MethodOne", "ZRK10\x01" + Title50, HeaderResult::UnknownMethod, 1, Title50}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The worst case is reached: whole blocks in which every other byte
// differs, from the first, make exactly that many record bytes; a part of
// a block makes fewer.
TEST(RecordBytes, TheWorstCaseIsWhatEveryOtherByteChangedMakes) {
  for (std::size_t Length : {std::size_t{1}, std::size_t{BlockLength}, std::size_t{BlockLength * 40},
                             std::size_t{BlockLength * 40 + 1}}) {
    std::string ORG(Length, 'a'), NEW = ORG;
    // The pattern restarts in each block, so a block of 255 gets 128 one-byte records, at 0, 2 and
    // so on to 254. Bytes 254 and 255 both differ but lie in different blocks and stay two
    // records. A plain i % 2 would leave the second block only 127.
    for (std::size_t i = 0; i < Length; i++)
      if (i % BlockLength % 2 == 0) NEW[i] = 'b';
    std::size_t Made = 0;
    ScanChunk(reinterpret_cast<const unsigned char*>(ORG.data()), reinterpret_cast<const unsigned char*>(NEW.data()),
              Length, 0, [&](std::int64_t, const unsigned char*, std::size_t Count) { Made += RecordHeadLength + Count; });
    EXPECT_LE(Made, MaxRecordBytes(Length)) << Length << " bytes";
    if (Length % BlockLength == 0) {
      EXPECT_EQ(Made, MaxRecordBytes(Length)) << Length << " bytes";
    }
  }
}

TEST(Offset, IsLittleEndianAndSigned) {
  unsigned char Bytes[4];
  PutOffset(Bytes, 0x12345678);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes), 4), "\x78\x56\x34\x12");
  EXPECT_EQ(GetOffset(Bytes), 0x12345678);
  // All bits set is -1 in two's complement.
  PutOffset(Bytes, -1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes), 4), "\xff\xff\xff\xff");
}

}  // namespace
