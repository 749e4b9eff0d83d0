// Hand-built patches, for what the maker never writes: fill records,
// overlaps and damage.
#pragma once

#include <cstdint>
#include <string>

#include "zrk.h"

inline std::string OffsetBytes(std::int32_t Offset) {
  unsigned char Bytes[OffsetLength];
  PutOffset(Bytes, Offset);
  return std::string(reinterpret_cast<char*>(Bytes), sizeof Bytes);
}

inline std::string Header(const std::string& Description = "") {
  unsigned char Bytes[HeaderLength];
  BuildHeader(Bytes, Description.c_str());
  return std::string(reinterpret_cast<char*>(Bytes), sizeof Bytes);
}

inline std::string Change(std::int32_t Offset, const std::string& Data) {
  return OffsetBytes(Offset) + static_cast<char>(Data.size()) + Data;
}

inline std::string Fill(std::int32_t Offset, char Byte, unsigned char Repeat) {
  return OffsetBytes(Offset) + '\0' + Byte + static_cast<char>(Repeat);
}
