// SPDX-License-Identifier: MIT
// The page's core, compiled to WebAssembly: the patch format's header and
// record checks (format/) and the maker's difference scanner, driven by the
// page's script, which only moves file bytes in and out of the buffers below.
//
// Every buffer has a fixed size, so the module's memory stays the same
// whatever the size of the files.
//
// Making: the script copies a chunk of each input into MakeOriginal and
// MakeModified and calls mk_scan; the chunk's records are then in MakeOut.
// Where the modified file is longer (the make card's "may be longer"), the
// chunk's bytes past the original's end are then added by mk_tail.
//
// Applying: the script hands over the patch's bytes wherever ap_want says,
// first for the check of the whole patch (ap_header, then ap_check), then
// once per window of the target file (ap_window): each window is a stretch
// of WindowLength bytes of the result, into which every record that touches
// it is written, in the order of the patch, so that a later record wins over
// an earlier one whatever the order of the offsets. The script then reads the
// window's written runs (ap_next_run) and builds the result from them and
// from slices of the original file.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "scanner.h"
#include "zrk.h"

namespace {

// The statuses of the core's steps, the one place that defines them: the
// script learns their names and values from core_statuses().
#define CORE_STATUSES(X)                                                       \
  X(Done, 0)                                                                   \
  X(NeedBytes, 1)       /* hand over the bytes at ap_want, then call again */ \
  X(NotAPatch, -1)                                                             \
  X(UnknownMethod, -2)                                                         \
  X(NegativeOffset, -3)                                                        \
  X(Damaged, -4)        /* the patch ends inside a record */                   \
  X(OriginalTooLong, -5) /* longer than a patch can describe */                \
  X(ModifiedTooLong, -6)                                                       \
  X(LengthsDiffer, -7)                                                         \
  X(ModifiedShorter, -8) /* a patch cannot shorten a file */

#define CORE_STATUS_VALUE(Name, Value) Name = Value,
enum Status : int { CORE_STATUSES(CORE_STATUS_VALUE) };
#undef CORE_STATUS_VALUE

// --- making -----------------------------------------------------------------

// The page reads a chunk of each file at a time, the maker's chunk, in several
// workers at once: a multiple of BlockLength, as ScanChunk needs of every
// chunk but the last. MakeOut holds the records of a chunk of any content.
constexpr std::size_t MakeOutLength = MaxRecordBytes(ChunkLength);

alignas(16) unsigned char MakeOriginal[ChunkLength];
alignas(16) unsigned char MakeModified[ChunkLength];
unsigned char MakeOut[MakeOutLength];
// A chunk that ends in a tail holds fewer records of the scan than a chunk
// of changes alone could; its tail's records take at most one record's head
// per block, and one more.
static_assert(MakeOutLength >= ChunkLength + (ChunkLength / BlockLength + 1) * RecordHeadLength);
std::size_t MakeOutUsed = 0;

// --- applying ---------------------------------------------------------------

constexpr int WindowShift = 20;
constexpr std::int64_t WindowLength = std::int64_t{1} << WindowShift;
// A record ends at most at 2^31 - 1 + 255, in window 2048.
constexpr std::int64_t MaxResultLength = MaxFileLength - 1 + MaxRecordData;
constexpr std::size_t WindowCount = static_cast<std::size_t>((MaxResultLength - 1) >> WindowShift) + 1;

// The patch bytes [PATCHPos, PATCHPos + PATCHUsed) are in PATCHBuffer.
unsigned char PATCHBuffer[4 << 20];
std::int64_t PATCHLength = 0;
std::int64_t PATCHPos = 0;
std::size_t PATCHUsed = 0;
// The patch position of the next record to parse.
std::int64_t Cursor = 0;

char Description[DescriptionLength + 1];

// Found by the check: how long the result is, how many records there are,
// and for every window the patch positions of the first record that touches
// it and of the end of the last one (WindowEnd 0: no record touches it).
std::int64_t ResultLength = 0;
std::int64_t RecordCount = 0;
// What the records write: how many bytes (overlaps counted each time), and
// the lowest and the highest position they write (-1 while none).
std::int64_t BytesWritten = 0;
std::int64_t FirstWritten = -1, LastWritten = -1;
std::int64_t WindowFirst[WindowCount];
std::int64_t WindowEnd[WindowCount];

// The window being built: its bytes, and a bit for every byte a record wrote.
std::size_t Window = 0;
unsigned char WindowData[WindowLength];
std::uint64_t WindowWritten[WindowLength / 64];
// Bit words [WrittenFrom, WrittenTo) may hold set bits.
std::size_t WrittenFrom = 0, WrittenTo = 0;
// Where ap_next_run goes on, and the length of the run it found last.
std::size_t RunCursor = 0, RunLength = 0;

// Makes at least Wanted bytes from Cursor on available in PATCHBuffer, or
// all that the patch has. Returns their start, or nullptr when the script
// must first hand over more bytes.
const unsigned char* Available(std::size_t Wanted, std::size_t* Count) {
  std::int64_t Left = PATCHLength > Cursor ? PATCHLength - Cursor : 0;
  if (static_cast<std::int64_t>(Wanted) > Left) Wanted = static_cast<std::size_t>(Left);
  std::int64_t End = PATCHPos + static_cast<std::int64_t>(PATCHUsed);
  if (Cursor < PATCHPos || Cursor > End) {  // elsewhere in the patch: start afresh
    PATCHPos = Cursor;
    PATCHUsed = 0;
    End = Cursor;
  }
  std::size_t Have = static_cast<std::size_t>(End - Cursor);
  if (Have >= Wanted) {
    *Count = Have;
    return PATCHBuffer + (Cursor - PATCHPos);
  }
  // Keep what is left at the front and ask for the rest behind it.
  std::memmove(PATCHBuffer, PATCHBuffer + (Cursor - PATCHPos), Have);
  PATCHPos = Cursor;
  PATCHUsed = Have;
  return nullptr;
}

// Parses the record at Cursor: Parsed (Cursor moves past it), End or
// Truncated; or sets *Need when the script must first hand over more bytes.
ParseResult NextRecord(Record* Out, bool* Need) {
  std::size_t Count = 0;
  const unsigned char* In = Available(MaxRecordLength, &Count);
  *Need = In == nullptr;
  if (*Need) return ParseResult::End;
  std::size_t Length = 0;
  ParseResult Result = ParseRecord(In, Count, Out, &Length);
  if (Result == ParseResult::Parsed) Cursor += static_cast<std::int64_t>(Length);
  return Result;
}

void NoteWindow(std::size_t Index, std::int64_t First, std::int64_t End) {
  if (WindowEnd[Index] == 0) WindowFirst[Index] = First;
  WindowEnd[Index] = End;
}

void ClearWindow() {
  if (WrittenTo > WrittenFrom)
    std::memset(WindowWritten + WrittenFrom, 0, (WrittenTo - WrittenFrom) * sizeof WindowWritten[0]);
  WrittenFrom = sizeof WindowWritten / sizeof WindowWritten[0];
  WrittenTo = 0;
  RunCursor = RunLength = 0;
}

// Sets the written bits of window bytes [From, To).
void MarkWritten(std::size_t From, std::size_t To) {
  constexpr std::uint64_t All = ~std::uint64_t{0};
  std::size_t First = From / 64, Last = (To - 1) / 64;
  std::uint64_t Head = All << (From % 64), Tail = All >> (63 - (To - 1) % 64);
  if (First == Last) {
    WindowWritten[First] |= Head & Tail;
  } else {
    WindowWritten[First] |= Head;
    for (std::size_t w = First + 1; w < Last; w++) WindowWritten[w] = All;
    WindowWritten[Last] |= Tail;
  }
  if (First < WrittenFrom) WrittenFrom = First;
  if (Last + 1 > WrittenTo) WrittenTo = Last + 1;
}

// Writes the part of record R that falls into the current window.
void WriteIntoWindow(const Record& R) {
  std::int64_t WindowStart = static_cast<std::int64_t>(Window) << WindowShift;
  std::int64_t From = R.Offset > WindowStart ? R.Offset : WindowStart;
  std::int64_t To = std::int64_t{R.Offset} + R.Count;
  if (To > WindowStart + WindowLength) To = WindowStart + WindowLength;
  if (From >= To) return;
  unsigned char* Out = WindowData + (From - WindowStart);
  auto Count = static_cast<std::size_t>(To - From);
  if (R.Fill)
    std::memset(Out, R.FillByte, Count);
  else
    std::memcpy(Out, R.Data + (From - R.Offset), Count);
  MarkWritten(static_cast<std::size_t>(From - WindowStart), static_cast<std::size_t>(To - WindowStart));
}

}  // namespace

extern "C" {

// The statuses' names and values, as "Name=Value" words between spaces.
EMSCRIPTEN_KEEPALIVE const char* core_statuses() {
#define CORE_STATUS_TEXT(Name, Value) #Name "=" #Value " "
  return CORE_STATUSES(CORE_STATUS_TEXT);
#undef CORE_STATUS_TEXT
}

// --- making -----------------------------------------------------------------

EMSCRIPTEN_KEEPALIVE unsigned char* mk_original() { return MakeOriginal; }
EMSCRIPTEN_KEEPALIVE unsigned char* mk_modified() { return MakeModified; }
EMSCRIPTEN_KEEPALIVE unsigned char* mk_out() { return MakeOut; }
EMSCRIPTEN_KEEPALIVE double mk_chunk_length() { return ChunkLength; }

// Whether the maker takes two inputs of these lengths: Done if so, else
// OriginalTooLong, ModifiedTooLong (checked in that order), then
// LengthsDiffer; where Grow is 1 (the modified file may be longer) only a
// shorter modified file is refused, with ModifiedShorter.
EMSCRIPTEN_KEEPALIVE int mk_check_lengths(double OriginalLength, double ModifiedLength, int Grow) {
  if (OriginalLength > static_cast<double>(MaxFileLength)) return OriginalTooLong;
  if (ModifiedLength > static_cast<double>(MaxFileLength)) return ModifiedTooLong;
  if (Grow != 0 && ModifiedLength < OriginalLength) return ModifiedShorter;
  if (Grow == 0 && OriginalLength != ModifiedLength) return LengthsDiffer;
  return Done;
}

// Puts the header for Title (a C string; its first 50 bytes count) into
// MakeOut and returns its length.
EMSCRIPTEN_KEEPALIVE double mk_header(const char* Title) {
  unsigned char Header[HeaderLength];
  BuildHeader(Header, Title);
  std::memcpy(MakeOut, Header, sizeof Header);
  MakeOutUsed = sizeof Header;
  return static_cast<double>(MakeOutUsed);
}

// Scans the first Length bytes of MakeOriginal and MakeModified, which stand
// at file position Base, a multiple of ChunkLength. Puts the records into
// MakeOut and returns their length.
EMSCRIPTEN_KEEPALIVE double mk_scan(double Length, double Base) {
  MakeOutUsed = 0;
  ScanChunk(MakeOriginal, MakeModified, static_cast<std::size_t>(Length), static_cast<std::int64_t>(Base),
            [](std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
              MakeOutUsed += BuildRecord(MakeOut + MakeOutUsed, static_cast<std::int32_t>(Offset), Data, Count);
            });
  return static_cast<double>(MakeOutUsed);
}

// The records of a longer modified file's bytes past the original's end:
// MakeModified[From, Length), which stand at file position Base + From,
// every byte of them, in records that end at each multiple of BlockLength,
// appended to the records of mk_scan (never joined with its last, which
// ends at the original's end at most). Returns the length of all the
// chunk's records. Positions stay below 2^31: the lengths were checked.
EMSCRIPTEN_KEEPALIVE double mk_tail(double From, double Length, double Base) {
  auto At = static_cast<std::size_t>(From);
  auto End = static_cast<std::size_t>(Length);
  auto Position = static_cast<std::int64_t>(Base) + static_cast<std::int64_t>(At);
  while (At < End) {
    std::size_t Count = std::min<std::size_t>(End - At, BlockLength - static_cast<std::size_t>(Position % BlockLength));
    MakeOutUsed += BuildRecord(MakeOut + MakeOutUsed, static_cast<std::int32_t>(Position), MakeModified + At, Count);
    At += Count;
    Position += static_cast<std::int64_t>(Count);
  }
  return static_cast<double>(MakeOutUsed);
}

// --- applying ---------------------------------------------------------------

// Starts on a patch of PatchLength bytes for an original of OriginalLength.
EMSCRIPTEN_KEEPALIVE void ap_begin(double PatchLength, double OriginalLength) {
  PATCHLength = static_cast<std::int64_t>(PatchLength);
  PATCHPos = Cursor = 0;
  PATCHUsed = 0;
  ResultLength = static_cast<std::int64_t>(OriginalLength);
  RecordCount = 0;
  BytesWritten = 0;
  FirstWritten = LastWritten = -1;
  std::memset(WindowEnd, 0, sizeof WindowEnd);
  std::memset(Description, 0, sizeof Description);
  WrittenFrom = 0;
  WrittenTo = sizeof WindowWritten / sizeof WindowWritten[0];
  ClearWindow();
}

// The patch position whose bytes the script is to hand over next, the place
// for them and how many fit there; ap_filled says how many it put there.
EMSCRIPTEN_KEEPALIVE double ap_want() { return static_cast<double>(PATCHPos + static_cast<std::int64_t>(PATCHUsed)); }
EMSCRIPTEN_KEEPALIVE unsigned char* ap_space() { return PATCHBuffer + PATCHUsed; }
EMSCRIPTEN_KEEPALIVE double ap_room() { return static_cast<double>(sizeof PATCHBuffer - PATCHUsed); }
EMSCRIPTEN_KEEPALIVE void ap_filled(double Count) { PATCHUsed += static_cast<std::size_t>(Count); }

// Checks the signature and the encoding method, and keeps the description:
// Done, NeedBytes, NotAPatch or UnknownMethod. A patch that ends inside the
// header after the signature has no records: the missing bytes read as zeros.
EMSCRIPTEN_KEEPALIVE int ap_header() {
  std::size_t Count = 0;
  const unsigned char* In = Available(HeaderLength, &Count);
  if (In == nullptr) return NeedBytes;
  PatchHeader Header;
  switch (ParseHeader(In, Count, &Header)) {
    case HeaderResult::NotAPatch:
      return NotAPatch;
    case HeaderResult::UnknownMethod:
      return UnknownMethod;
    case HeaderResult::Patch:
      break;
  }
  std::memcpy(Description, Header.Description, sizeof Description);
  Cursor = HeaderLength;
  return Done;
}

EMSCRIPTEN_KEEPALIVE const char* ap_description() { return Description; }

// Walks every record without writing anything: Done, NeedBytes,
// NegativeOffset (an offset that is no position) or Damaged (the patch ends
// inside a record). One to three bytes after the last record are ignored.
EMSCRIPTEN_KEEPALIVE int ap_check() {
  for (;;) {
    std::int64_t Start = Cursor;
    Record R;
    bool Need = false;
    ParseResult Result = NextRecord(&R, &Need);
    if (Need) return NeedBytes;
    if (Result == ParseResult::End) return Done;
    if (Result == ParseResult::Truncated) return Damaged;
    if (Result == ParseResult::NotAPosition) return NegativeOffset;
    RecordCount++;
    if (R.Count == 0) continue;  // a fill record that repeats nothing
    std::int64_t End = std::int64_t{R.Offset} + R.Count;
    if (End > ResultLength) ResultLength = End;
    BytesWritten += R.Count;
    if (FirstWritten < 0 || R.Offset < FirstWritten) FirstWritten = R.Offset;
    if (End - 1 > LastWritten) LastWritten = End - 1;
    auto First = static_cast<std::size_t>(R.Offset >> WindowShift);
    auto Last = static_cast<std::size_t>((End - 1) >> WindowShift);
    for (std::size_t w = First; w <= Last; w++) NoteWindow(w, Start, Cursor);
  }
}

// What the check found.
EMSCRIPTEN_KEEPALIVE double ap_result_length() { return static_cast<double>(ResultLength); }
EMSCRIPTEN_KEEPALIVE double ap_record_count() { return static_cast<double>(RecordCount); }
EMSCRIPTEN_KEEPALIVE double ap_bytes_written() { return static_cast<double>(BytesWritten); }
EMSCRIPTEN_KEEPALIVE double ap_first_written() { return static_cast<double>(FirstWritten); }
EMSCRIPTEN_KEEPALIVE double ap_last_written() { return static_cast<double>(LastWritten); }
EMSCRIPTEN_KEEPALIVE double ap_window_length() { return static_cast<double>(WindowLength); }

// The next window from Index on that a record touches, or -1.
EMSCRIPTEN_KEEPALIVE int ap_next_window(int Index) {
  for (auto w = static_cast<std::size_t>(Index); w < WindowCount; w++)
    if (WindowEnd[w] != 0) return static_cast<int>(w);
  return -1;
}

// Starts building window Index.
EMSCRIPTEN_KEEPALIVE void ap_window(int Index) {
  ClearWindow();
  Window = static_cast<std::size_t>(Index);
  Cursor = WindowFirst[Window];
}

// Writes every record that touches the current window into it, in the order
// of the patch: Done or NeedBytes. Only ever called after a passed check.
EMSCRIPTEN_KEEPALIVE int ap_fill_window() {
  while (Cursor < WindowEnd[Window]) {
    Record R;
    bool Need = false;
    ParseResult Result = NextRecord(&R, &Need);
    if (Need) return NeedBytes;
    if (Result != ParseResult::Parsed) break;
    WriteIntoWindow(R);
  }
  return Done;
}

EMSCRIPTEN_KEEPALIVE unsigned char* ap_window_data() { return WindowData; }

// The start, within the window, of the next run of written bytes, or -1 when
// there is none; ap_run_length is its length.
EMSCRIPTEN_KEEPALIVE double ap_next_run() {
  std::size_t i = RunCursor < WrittenFrom * 64 ? WrittenFrom * 64 : RunCursor;
  std::size_t Limit = WrittenTo * 64;
  // Skip unwritten bytes a word at a time.
  while (i < Limit) {
    std::uint64_t Word = WindowWritten[i / 64] >> (i % 64);
    if (Word != 0) {
      i += static_cast<std::size_t>(std::countr_zero(Word));
      break;
    }
    i = (i / 64 + 1) * 64;
  }
  if (i >= Limit) return -1;
  std::size_t End = i;
  while (End < Limit) {
    std::uint64_t Word = ~WindowWritten[End / 64] >> (End % 64);
    if (Word != 0) {
      End += static_cast<std::size_t>(std::countr_zero(Word));
      break;
    }
    End = (End / 64 + 1) * 64;
  }
  if (End > Limit) End = Limit;
  RunCursor = End;
  RunLength = End - i;
  return static_cast<double>(i);
}

EMSCRIPTEN_KEEPALIVE double ap_run_length() { return static_cast<double>(RunLength); }

// How many bytes of a file ap_starts_like_patch needs at most: the header's.
EMSCRIPTEN_KEEPALIVE double ap_header_length() { return static_cast<double>(HeaderLength); }

// Whether the patch begun with ap_begin starts with the signature, as the
// page asks of a dropped file to tell a patch from the file to patch: Done
// if it does, NeedBytes or NotAPatch.
EMSCRIPTEN_KEEPALIVE int ap_starts_like_patch() {
  std::size_t Count = 0;
  const unsigned char* In = Available(HeaderLength, &Count);
  if (In == nullptr) return NeedBytes;
  PatchHeader Header;
  return ParseHeader(In, Count < HeaderLength ? Count : HeaderLength, &Header) == HeaderResult::NotAPatch ? NotAPatch
                                                                                                      : Done;
}

}  // extern "C"
