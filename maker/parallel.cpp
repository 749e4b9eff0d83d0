// SPDX-License-Identifier: MIT
// The scan in several threads. Each takes a chunk of the inputs at a time,
// reads it and scans it into an output slot of its own; the calling thread
// writes the slots to the patch in file order. Chunks end at multiples of
// BlockLength, where every run ends anyway, so a chunk's records do not
// depend on its neighbours, and the patch is the one a single thread
// writes. A fixed ring of slots bounds how far the threads run ahead of the
// writing, so memory stays the same whatever the length of the inputs.
#include "parallel.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "maker.h"
#include "output.h"
#include "patchbuffer.h"
#include "reading.h"
#include "zrk.h"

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

// Room for the records of a chunk that changed everywhere (one record of
// BlockLength bytes for each block) and then some, but far less than the
// worst case: a slot of MaxRecordBytes(ChunkLength) would be three times
// the chunk. Chunks with many short runs fill it before they end: their
// thread hands the slot over as it is, waits for it to be written, and goes
// on in the emptied slot.
constexpr std::size_t SlotRoom(std::size_t Chunk) { return Chunk + Chunk / 16; }
static_assert(SlotRoom(ChunkLength) >= ChunkLength / BlockLength * MaxRecordLength);
static_assert(SlotRoom(ChunkLength) < MaxRecordBytes(ChunkLength));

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
static FailedRun FirstFailure;

// Makes every thread stop as soon as it can, keeping the first failure.
static void StopHolding(const FailedRun& F) {
  if (FirstFailure.Reason == Why::None) FirstFailure = F;
  Stopping = true;
  SlotFreed.notify_all();
  SlotReady.notify_all();
  for (Slot& S : Slots) S.Emptied.notify_all();
}

static void Stop(const FailedRun& F) {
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
      if (!Put) return StopHolding({Why::SystemError, "write", OutputName(), Error});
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
    FailedRun F = ScanRange(Thread, FilePos, Length, Read,
                        [&](std::int64_t Offset, const unsigned char* Data, std::size_t Count) {
                          if (S.Used + RecordHeadLength + Count > Room) HandOver(S);
                          S.Used += BuildRecord(S.Bytes + S.Used, static_cast<std::int32_t>(Offset), Data, Count);
                        });
    if (F.Reason != Why::None) return Stop(F);
    std::lock_guard<std::mutex> Hold(Lock);
    S.Done = true;
    if (Taken == Written) SlotReady.notify_one();
  }
}

bool ScanInThreads(unsigned Threads, std::size_t Chunk, std::size_t Read) {
  ChunkCount = (ImgSize + static_cast<std::int64_t>(Chunk) - 1) / static_cast<std::int64_t>(Chunk);
  NextChunk = Written = 0;
  Stopping = false;
  FirstFailure = {};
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
  if (Started == 0) return false;
  WriteSlots();
  for (unsigned i = 0; i < Started; i++) Scanners[i].join();
  if (FirstFailure.Reason != Why::None) EndFailedRun(FirstFailure);
  return true;
}

