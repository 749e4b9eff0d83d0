// SPDX-License-Identifier: MIT
// Record parsing on buffers: the two forms, and where a patch can end.
#include <gtest/gtest.h>

#include <string>

#include "zrk.h"

namespace {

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
  if (Case.Result != ParseResult::Parsed) return;
  EXPECT_EQ(R.Offset, Case.Offset);
  EXPECT_EQ(R.Count, Case.Count);
  EXPECT_EQ(R.Fill, Case.Fill);
  EXPECT_EQ(Length, Case.Length);
  if (Case.Fill)
    EXPECT_EQ(R.FillByte, static_cast<unsigned char>(Case.Bytes[5]));
  else
    EXPECT_EQ(R.Data, In + 5);
}

const std::string Offset254("\xfe\0\0\0", 4);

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
        ParseCase{"NegativeOffset", "\xff\xff\xff\xff\x01Z", ParseResult::Parsed, -1, 1, false, 6},
        ParseCase{"LargestOffset", "\xff\xff\xff\x7f\x01Z", ParseResult::Parsed, 0x7fffffff, 1, false, 6}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Offset, IsLittleEndianAndSigned) {
  unsigned char Bytes[4];
  PutOffset(Bytes, 0x12345678);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes), 4), "\x78\x56\x34\x12");
  EXPECT_EQ(GetOffset(Bytes), 0x12345678);
  PutOffset(Bytes, -1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes), 4), "\xff\xff\xff\xff");
}

}  // namespace
