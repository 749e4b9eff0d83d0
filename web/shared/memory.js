// SPDX-License-Identifier: MIT
// Giving memory back to the browser at once, for the page and its workers,
// so that their memory stays the same whatever the size of the files.

// Transferring a buffer into a message that nobody receives frees its memory
// now; left to the garbage collector, read slices would pile up by the
// hundred MiB before they went.
const sink = new MessageChannel();
sink.port2.close();
export function release(buffer) {
  sink.port1.postMessage(null, [buffer]);
}

// The browser leaves a few KiB of its own for every piece of a stream it
// hands over (some 64 KiB each), which only a full garbage collection frees,
// and a worker's heap stays too small for one to come by itself: reading
// 2 GiB would leave some 50 MiB behind, at the end of the read as much as
// the rest of the page uses. A large buffer that is never written costs no
// memory (its pages are never touched), but it counts towards what the
// collector weighs, so asking for one after every few tens of MiB read has
// the collector run then, which keeps a read at a few MiB.
const COLLECT_AFTER = 32 << 20;
const COLLECT_NUDGE = 64 << 20;
let readSinceCollect = 0;
// Kept at file scope, so that the engine cannot leave the allocation out.
let nudge = null;

// Counts bytes read (or received), collecting once enough have come.
export function countRead(length) {
  readSinceCollect += length;
  if (readSinceCollect >= COLLECT_AFTER) collectGarbage();
}

export function collectGarbage() {
  readSinceCollect = 0;
  try {
    nudge = new ArrayBuffer(COLLECT_NUDGE);
  } catch {
    // A device short of address space may refuse it: the collector then
    // runs when it would have anyway.
  }
  nudge = null;
}
