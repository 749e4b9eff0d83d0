// SPDX-License-Identifier: MIT
#include "zrk.h"

#include <algorithm>
#include <cstring>

// Description must be a C string; with 50 characters or more it fills the field and leaves no
// padding.
void BuildHeader(unsigned char (&Out)[HeaderLength], const char* Description) {
  std::memcpy(Out, Magic, MagicLength);
  Out[MagicLength] = KnownEncodingMethod;
  unsigned char* Field = Out + DescriptionOffset;
  std::memset(Field, ' ', DescriptionLength);
  std::memcpy(Field, Description, strnlen(Description, DescriptionLength));
}

// On NotAPatch, Out is left untouched.
HeaderResult ParseHeader(const unsigned char* In, std::size_t Available, PatchHeader* Out) {
  if (Available < MagicLength || std::memcmp(In, Magic, MagicLength) != 0) return HeaderResult::NotAPatch;
  Out->Method = Available > MagicLength ? In[MagicLength] : 0;
  // The array is one byte longer than the field, so its last zero survives the copy and ends the
  // string.
  std::memset(Out->Description, 0, sizeof Out->Description);
  std::size_t Field = DescriptionOffset;
  // The test comes first because the unsigned subtraction would wrap for a shorter header; with 10
  // bytes available, 4 are copied.
  if (Available > Field) std::memcpy(Out->Description, In + Field, std::min(Available - Field, DescriptionLength));
  return Out->Method == KnownEncodingMethod ? HeaderResult::Patch : HeaderResult::UnknownMethod;
}

// Count is not checked: 0 would read back as a fill record, and 256 would be stored as 0.
std::size_t BuildRecord(unsigned char* Out, std::int32_t Offset, const unsigned char* Data, std::size_t Count) {
  PutOffset(Out, Offset);
  Out[OffsetLength] = static_cast<unsigned char>(Count);
  std::memcpy(Out + RecordHeadLength, Data, Count);
  return RecordHeadLength + Count;
}

ParseResult ParseRecord(const unsigned char* In, std::size_t Available,
                        Record* Out, std::size_t* Length) {
  if (Available < OffsetLength) return ParseResult::End;
  if (Available < RecordHeadLength) return ParseResult::Truncated;
  Out->Offset = GetOffset(In);
  unsigned Count = In[OffsetLength];
  if (Count != 0) {
    // A count of 10 needs 15 bytes here.
    if (Available < RecordHeadLength + Count) return ParseResult::Truncated;
    Out->Count = Count;
    Out->Fill = false;
    Out->FillByte = 0;
    // Points into the caller's buffer, so the record is usable only while those bytes stay in
    // place.
    Out->Data = In + RecordHeadLength;
    *Length = RecordHeadLength + Count;
  } else {
    if (Available < FillRecordLength) return ParseResult::Truncated;
    Out->Fill = true;
    Out->FillByte = In[RecordHeadLength];
    Out->Count = In[RecordHeadLength + 1];
    Out->Data = nullptr;
    *Length = FillRecordLength;
  }
  // Tested last, so a record that is cut short reports Truncated even when its offset is negative.
  return Out->Offset < 0 ? ParseResult::NotAPosition : ParseResult::Parsed;
}
