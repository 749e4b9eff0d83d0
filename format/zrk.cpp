// SPDX-License-Identifier: MIT
#include "zrk.h"

#include <cstring>

void BuildHeader(unsigned char (&Out)[HeaderLength], const char* Description) {
  std::memcpy(Out, Magic, MagicLength);
  Out[MagicLength] = KnownEncodingMethod;
  unsigned char* Field = Out + MagicLength + 1;
  std::memset(Field, ' ', DescriptionLength);
  std::memcpy(Field, Description, strnlen(Description, DescriptionLength));
}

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
    if (Available < RecordHeadLength + Count) return ParseResult::Truncated;
    Out->Count = Count;
    Out->Fill = false;
    Out->FillByte = 0;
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
  return ParseResult::Parsed;
}
