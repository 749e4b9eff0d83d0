// What Forgepatch's entry (forgepatch.cpp) and its scan (writepatch.cpp)
// share: the open inputs, the flags and the ways a failed run ends.
#pragma once

#include <cstdint>
#include <cstdio>

extern std::int16_t Quiet;
extern std::int16_t ChangeFound;  // raised by WritePatch at the first difference

extern std::FILE* ORGFile;  // the original, open for reading
extern std::FILE* NEWFile;  // the modified file, open for reading
extern const char* File1;   // their names, for messages
extern const char* File2;
extern const char* OutFile;

// The length both inputs had when the run started; the scan checks that
// they still have it.
extern std::int64_t ImgSize;

// End a failed run: say why (whatever Quiet says), discard the output,
// status 1. Call them from the main thread only.
//   "Cannot <Action> <Name>: <reason>", Action being open, create, read or write.
[[noreturn]] void Fail(const char* Action, const char* Name, int Error);
//   The input's length is not the one measured at the start.
[[noreturn]] void FailChanged(const char* Name);

// Appends the change records of every run of differing bytes in the two
// inputs to the output, which stands right behind the header, and raises
// ChangeFound at the first one. Reads exactly ImgSize bytes of each input
// and fails when either ends earlier or goes on.
void WritePatch();
