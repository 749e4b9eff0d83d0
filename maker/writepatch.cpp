// SPDX-License-Identifier: MIT
// Forgepatch's work: the run's state, the one way a failed run ends, and
// the scan, which reads both inputs side by side and writes a change record
// for every run of differing bytes.
//
// With more than one core, several threads each take a chunk of the inputs
// at a time, read it and scan it into an output slot of their own; the
// calling thread writes the slots to the patch in file order. Chunks end at
// multiples of BlockLength, where every run ends anyway, so a chunk's
// records do not depend on its neighbours, and the patch is the one a
// single thread writes. A fixed ring of slots bounds how far the threads run ahead of the
// writing, so memory stays the same whatever the length of the inputs.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "files.h"
#include "maker.h"
#include "output.h"
#include "parallel.h"
#include "scanner.h"
#include "zrk.h"

// ---- the run's state, and how a failed run ends -----------------------------------

std::int16_t Quiet = 0;
std::int16_t ChangeFound = 0;

std::FILE* ORGFile = nullptr;
std::FILE* NEWFile = nullptr;

// The names point into argv, so that names of any length work.
const char* File1 = nullptr;
const char* File2 = nullptr;
const char* OutFile = nullptr;

std::int64_t ImgSize = 0;

std::FILE* Messages = stdout;

void (*EndProcess)(int Status) = [](int Status) { std::exit(Status); };

void EndFailedRun() {
  DiscardOutput();
  EndProcess(Failure);
  std::exit(Failure);  // not reached: EndProcess does not return
}

void FailSaying(const char* Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  std::vfprintf(Messages, Format, Arguments);
  va_end(Arguments);
  std::fflush(Messages);
  EndFailedRun();
}

void Fail(const char* Action, const char* Name, int Error) {
  FailSaying("Cannot %s %s: %s\n", Action, Name, ErrorText(Error));
}

void FailChanged(const char* Name) {
  FailSaying("Cannot read %s: its length changed while it was read\n", Name);
}

// ---- the patch ----------------------------------------------------------------

// Small pieces of the patch collect here; large ones go out as they are.
static unsigned char PATCHBuffer[1 << 18];
static std::size_t PATCHUsed = 0;

static bool FlushPatch() {
  bool Written = WriteOutput(PATCHBuffer, PATCHUsed);
  PATCHUsed = 0;
  return Written;
}

static bool PutPatchBytes(const void* Bytes, std::size_t Count) {
  bool Large = Count >= sizeof PATCHBuffer / 4;
  if ((Large || PATCHUsed + Count > sizeof PATCHBuffer) && !FlushPatch()) return false;
  if (Large) return WriteOutput(Bytes, Count);
  std::memcpy(PATCHBuffer + PATCHUsed, Bytes, Count);
  PATCHUsed += Count;
  return true;
}

// ---- reading and scanning ---------------------------------------------------------

// Why a run must end. Only the main thread may end the process, so the
// other threads hand one of these over.
struct Fault {
  const char* Action = nullptr;  // nullptr: no fault
  const char* Name = nullptr;
  int Error = 0;                 // 0 with Action "read": the length changed
};

[[noreturn]] static void FailWith(const Fault& F) {
  if (F.Error == 0) FailChanged(F.Name);
  Fail(F.Action, F.Name, F.Error);
}

// Reads Count bytes of File at FilePos. An input that ends before, having
// been cut since it was measured, is a fault.
static Fault ReadPiece(std::FILE* File, const char* Name, unsigned char* Buffer, std::size_t Count,
                       std::int64_t FilePos) {
  std::int64_t Got = ReadAt(File, Buffer, Count, FilePos);
  if (Got < 0) return {"read", Name, errno};
  if (Got != static_cast<std::int64_t>(Count)) return {"read", Name, 0};
  return {};
}

// Thread i reads into the buffers [i].
alignas(4096) static unsigned char ORGBuffer[MaxScanThreads][ReadLength];
alignas(4096) static unsigned char NEWBuffer[MaxScanThreads][ReadLength];

// Reads Length bytes of both inputs from FilePos on, Read bytes at a time
// (the original first), and scans them; EmitRecord gets every record, in
// file order.
template <class Emit>
static Fault ScanRange(unsigned Thread, std::int64_t FilePos, std::int64_t Length, std::size_t Read,
                       Emit&& EmitRecord) {
  for (std::int64_t End = FilePos + Length; FilePos < End;) {
    auto Count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(Read), End - FilePos));
    Fault F = ReadPiece(ORGFile, File1, ORGBuffer[Thread], Count, FilePos);
    if (F.Action == nullptr) F = ReadPiece(NEWFile, File2, NEWBuffer[Thread], Count, FilePos);
    if (F.Action != nullptr) return F;
    ScanChunk(ORGBuffer[Thread], NEWBuffer[Thread], Count, FilePos, EmitRecord);
    FilePos += static_cast<std::int64_t>(Count);
  }
  return {};
}

// An input that has bytes past the length measured at the start has grown.
static void CheckEnd(std::FILE* File, const char* Name) {
  unsigned char Byte;
  std::int64_t Got = ReadAt(File, &Byte, 1, ImgSize);
  if (Got < 0) Fail("read", Name, errno);
  if (Got != 0) FailChanged(Name);
}

// ---- one thread -----------------------------------------------------------------

static void ScanInOneThread(std::size_t Read) {
  Fault F = ScanRange(0, 0, ImgSize, Read, [](std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
    unsigned char Record[MaxRecordLength];
    if (!PutPatchBytes(Record, BuildRecord(Record, static_cast<std::int32_t>(Offset), Data, Count))) Fail("write", OutFile, errno);
    ChangeFound = 1;
  });
  if (F.Action != nullptr) FailWith(F);
}

// ---- several threads --------------------------------------------------------------

// Threads read and scan, chunk k into slot k % SlotCount, and may take chunk
// k only once chunk k - SlotCount has been written. The calling thread alone
// writes the slots, in chunk order: a signal that ends the run is handled in
// that thread (the others keep it off), so no write of the patch can land
// after its cleanup.
//
// A slot for every thread and two more, so that a thread that is ahead can
// go on while another finishes the chunk before, rather than sleep; but on a
// pair that differs everywhere each slot is a MiB of memory.
constexpr std::int64_t SlotCount = MaxScanThreads + 2;

// Room for the records of a chunk that changed everywhere (5 bytes more
// for every 255 in one run, 10 in two) and then some. Worse chunks, with
// many short runs, fill it before they end: their thread hands the slot
// over as it is, waits for it to be written, and goes on in the emptied
// slot.
constexpr std::size_t SlotRoom(std::size_t Chunk) { return Chunk + Chunk / 16; }

struct Slot {
  unsigned char Bytes[SlotRoom(ChunkLength)];
  std::size_t Used = 0;
  bool Done = false;     // the chunk is scanned: Bytes holds the rest of its records
  bool Full = false;     // the chunk is not scanned yet, but Bytes must be written
  bool Writing = false;  // the writing thread is writing Bytes, without the lock
  std::condition_variable Emptied;  // its thread waits here while it is Full
};
static Slot Slots[SlotCount];

// Everything below is guarded by Lock.
static std::mutex Lock;
static std::condition_variable SlotFreed;  // the scanning threads wait here for a slot
static std::condition_variable SlotReady;  // the writing thread waits here for the next slot
static std::int64_t ChunkCount = 0;
static std::int64_t NextChunk = 0;  // the next chunk a thread takes
static std::int64_t Written = 0;    // chunks written so far
static bool Stopping = false;
static Fault FirstFault;

// Makes every thread stop as soon as it can, keeping the first fault.
static void StopHolding(const Fault& F) {
  if (FirstFault.Action == nullptr) FirstFault = F;
  Stopping = true;
  SlotFreed.notify_all();
  SlotReady.notify_all();
  for (Slot& S : Slots) S.Emptied.notify_all();
}

static void Stop(const Fault& F) {
  std::lock_guard<std::mutex> Hold(Lock);
  StopHolding(F);
}

// The calling thread's part: writes the slots in chunk order as they
// become ready, until all are written or the run stops.
static void WriteSlots() {
  std::unique_lock<std::mutex> Hold(Lock);
  while (Written < ChunkCount) {
    Slot& S = Slots[Written % SlotCount];
    SlotReady.wait(Hold, [&] { return Stopping || S.Done || S.Full; });
    if (Stopping) return;
    if (S.Used > 0) {
      S.Writing = true;
      Hold.unlock();
      bool Put = PutPatchBytes(S.Bytes, S.Used);
      int Error = errno;
      Hold.lock();
      S.Writing = false;
      if (!Put) return StopHolding({"write", OutFile, Error});
      ChangeFound = 1;
      S.Used = 0;
    }
    if (S.Full) {  // its thread goes on with the chunk
      S.Full = false;
      S.Emptied.notify_one();
      continue;
    }
    S.Done = false;
    Written++;
    // One slot is free, for one chunk: waking every waiting thread would
    // only have all but one of them queue for the lock and sleep again.
    SlotFreed.notify_one();
  }
}

// After a stop the slot is not written any more, but a write that has
// begun still reads it: the thread waits for that write to end before it
// empties the slot and throws the rest of the chunk away.
static void HandOver(Slot& S) {
  std::unique_lock<std::mutex> Hold(Lock);
  S.Full = true;
  SlotReady.notify_one();
  S.Emptied.wait(Hold, [&] { return !S.Full || (Stopping && !S.Writing); });
  S.Used = 0;
}

static void ScanChunks(unsigned Thread, std::size_t Chunk, std::size_t Read) {
  KeepInterruptionsOff();
  std::size_t Room = SlotRoom(Chunk);
  for (;;) {
    std::int64_t Taken;
    {
      std::unique_lock<std::mutex> Hold(Lock);
      SlotFreed.wait(Hold, [] { return Stopping || NextChunk == ChunkCount || NextChunk < Written + SlotCount; });
      if (Stopping || NextChunk == ChunkCount) return;
      Taken = NextChunk++;
      if (NextChunk == ChunkCount) SlotFreed.notify_all();  // the waiting threads end
    }
    Slot& S = Slots[Taken % SlotCount];
    std::int64_t FilePos = Taken * static_cast<std::int64_t>(Chunk);
    std::int64_t Length = std::min(static_cast<std::int64_t>(Chunk), ImgSize - FilePos);
    Fault F = ScanRange(Thread, FilePos, Length, Read,
                        [&](std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
                          if (S.Used + RecordHeadLength + Count > Room) HandOver(S);
                          S.Used += BuildRecord(S.Bytes + S.Used, static_cast<std::int32_t>(Offset), Data, Count);
                        });
    if (F.Action != nullptr) return Stop(F);
    std::lock_guard<std::mutex> Hold(Lock);
    S.Done = true;
    if (Taken == Written) SlotReady.notify_one();
  }
}

// Threads threads scan while the calling thread writes; all of them have
// ended before a fault ends the run.
static void ScanInThreads(unsigned Threads, std::size_t Chunk, std::size_t Read) {
  ChunkCount = (ImgSize + static_cast<std::int64_t>(Chunk) - 1) / static_cast<std::int64_t>(Chunk);
  NextChunk = Written = 0;
  Stopping = false;
  FirstFault = {};
  for (Slot& S : Slots) {
    S.Used = 0;
    S.Done = S.Full = S.Writing = false;
  }
  std::thread Scanners[MaxScanThreads];
  unsigned Started = 0;
  // A system that refuses a thread gets the work done by fewer; one that
  // refuses all of them, by this thread alone.
  try {
    for (; Started < Threads; Started++) Scanners[Started] = std::thread(ScanChunks, Started, Chunk, Read);
  } catch (const std::system_error&) {
  }
  if (Started == 0) return ScanInOneThread(Read);
  WriteSlots();
  for (unsigned i = 0; i < Started; i++) Scanners[i].join();
  if (FirstFault.Action != nullptr) FailWith(FirstFault);
}

// ---- the scan ---------------------------------------------------------------------

void ScanInputs(unsigned Threads, std::size_t Chunk, std::size_t Read) {
  PATCHUsed = 0;
  if (Threads <= 1)
    ScanInOneThread(Read);
  else
    ScanInThreads(Threads, Chunk, Read);
  // Growth is looked for only now, once nothing else reads: the bytes past
  // the measured length are read in file order, as one thread reads them.
  CheckEnd(ORGFile, File1);
  CheckEnd(NEWFile, File2);
  if (!FlushPatch()) Fail("write", OutFile, errno);
}

void WritePatch() {
  HintSequential(ORGFile);
  HintSequential(NEWFile);
  ScanInputs(std::min(ProcessorsAvailable(), MaxScanThreads), ChunkLength, ReadLength);
}
