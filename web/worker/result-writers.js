// SPDX-License-Identifier: MIT
// Two of the three ways the apply worker writes the patched file (the third
// is shared/staged-file.js), behind one shape: put(at, bytes) with the written bytes
// for [at, at + bytes.length), in increasing order of position, then
// finish(length); joinGap says how close written runs are to be joined,
// with the original's bytes between them, before they are put.
//
//   ResultBuilder  builds the patched file as a Blob, from slices of the
//                  original and the written bytes, without reading the
//                  original;
//   FileWriter     writes the patched file into the file itself, through a
//                  writable stream of its handle.
import { PieceReader } from '../shared/file-reading.js';
import { collectGarbage } from '../shared/memory.js';
import { Reply, Storage, errorText, keepFailed } from '../shared/messages.js';
import { openCleared, request, storesBlobs } from '../shared/spill-store.js';
import { privateFolder } from '../shared/staged-file.js';
import { WriteBuffer } from '../shared/write-buffer.js';

// Where this worker can keep a patched file while it is made, the first
// that the browser offers of: the origin's private file system (a staged
// file, shared/staged-file.js), IndexedDB (a Blob whose stretches move
// there), the browser's memory; with staged unset, one of the last two.
export async function storageWay({ staged = true } = {}) {
  if (staged && await privateFolder() !== null) return Storage.PrivateFiles;
  if (await storesBlobs()) return Storage.IndexedDB;
  return Storage.Memory;
}

// The page asks, when it opens, so that it can say beforehand what a
// browser that offers no way to its disk can patch.
export async function storage() {
  postMessage({ type: Reply.Storage, way: await storageWay() });
}

// Builds the patched file as a Blob, in order of position: slices of the
// original where nothing was written, zeros in a gap past its end, and the
// written bytes, without reading the original. A Blob of tens of thousands
// of parts is slow to make, so the parts go into Blobs of PARTS_PER_BLOB
// parts, and the patched file is the Blob of those.
const PARTS_PER_BLOB = 1000;

// What the Blob may hold in the browser's memory before the parts made so
// far are moved to disk (see Spill): bytes kept in memory (written, and the
// original's between close runs), and parts, each of which costs the browser
// some 2 KiB until the job is over. A patch with records every 8 KiB over a
// 2 GiB file kept 2.5 GiB in memory, and left as slices, 1.1 GiB of parts
// and eight times the time. A patch that rewrites a 2 GiB file 20,000 times
// makes some 37,000 parts and holds some 12 MiB of bytes, and moves nothing.
export const SPILL_BYTES = 32 << 20;
const SPILL_PARTS = 60_000;

export class ResultBuilder {
  // With toDisk set, stretches move to IndexedDB (see Spill); otherwise the
  // whole Blob stays in memory. spillBytes, where given, replaces
  // SPILL_BYTES (the tests cross it with small files).
  constructor(original, { toDisk, spillBytes = SPILL_BYTES }) {
    // A slice of the original costs the browser about a quarter of a
    // millisecond and 10 KiB of its memory until the job is over, more than
    // reading and keeping a few KiB, and a patch that changes every other
    // byte would otherwise make a slice of every byte.
    this.joinGap = 8192;
    this.original = original;
    this.position = 0;
    this.blobs = [];
    this.parts = [];
    this.zeros = null;
    this.spill = toDisk ? new Spill(spillBytes) : null;
    this.moved = 0;  // this.blobs before this one are on disk
  }

  async add(part, held) {
    this.parts.push(part);
    this.spill?.count(held);
    if (this.parts.length === PARTS_PER_BLOB || this.spill?.due()) await this.close();
  }

  // The slices put into a Blob leave garbage of some KiB each in the
  // worker, which the collector is asked to take with every Blob made.
  async close() {
    if (this.parts.length > 0) this.blobs.push(new Blob(this.parts));
    this.parts = [];
    collectGarbage();
    if (this.spill?.due()) {
      const stored = await this.spill.move(new Blob(this.blobs.slice(this.moved)));
      this.blobs.splice(this.moved);
      this.moved = this.blobs.push(stored);
      // The Blobs moved are garbage now, and hold their bytes until collected.
      collectGarbage();
    }
  }

  async put(at, bytes) {
    if (at > this.position) await this.gapTo(at);
    await this.add(bytes.slice(), bytes.length);  // the bytes are the core's, and change
    this.position = at + bytes.length;
  }

  async gapTo(end) {
    const originalEnd = Math.min(end, this.original.size);
    if (this.position < originalEnd) await this.add(this.original.slice(this.position, originalEnd), 0);
    for (let at = Math.max(this.position, this.original.size); at < end;) {
      this.zeros ??= new Blob([new Uint8Array(1 << 20)]);
      const count = Math.min(end - at, this.zeros.size);
      await this.add(count === this.zeros.size ? this.zeros : this.zeros.slice(0, count), 0);
      at += count;
    }
    this.position = Math.max(this.position, end);
  }

  async finish(length) {
    await this.gapTo(length);
    await this.close();
    return new Blob(this.blobs, { type: 'application/octet-stream' });
  }
}

// Moves the first stretch of the patched file's Blob to disk once it holds
// too much of the browser's memory: the stretch is stored in the page's
// IndexedDB (which some browsers give a page opened from disk that they
// give no private file system) and read back, which gives a Blob of one part whose bytes
// are in a file of the browser's. What one job stores stays until a later
// job, in this visit of the page or another, moves something: the patched
// file's Blob needs it until then (spill-store.js). A stretch the browser
// will not store or give back fails the job: nothing of the file is left
// out.

// The database is cleared once per worker, which does one job: a compressed
// patch decompressed into a Blob (gunzipped-patch.js) and the patched file
// made from it both move stretches there, and the second must not clear
// the first's.
let spillDatabase = null;
let spillKeys = 0;

class Spill {
  constructor(bytes) {
    this.limit = bytes;
    this.held = 0;
    this.parts = 0;
  }

  count(held) {
    this.held += held;
    this.parts += 1;
  }

  due() {
    return this.held >= this.limit || this.parts >= SPILL_PARTS;
  }

  // The stretch as a Blob on disk, of the stretch's length.
  async move(stretch) {
    this.held = 0;
    this.parts = 0;
    let stored;
    try {
      spillDatabase ??= openCleared();
      const database = await spillDatabase;
      const key = spillKeys++;
      await request(database, 'readwrite', (store) => store.put(stretch, key));
      stored = await request(database, 'readonly', (store) => store.get(key));
    } catch (error) {
      throw new Error(keepFailed(`the browser's storage (IndexedDB) refused a stretch of it (${errorText(error)})`));
    }
    if (!(stored instanceof Blob) || stored.size !== stretch.size)
      throw new Error(keepFailed('the browser\'s storage (IndexedDB) gave a stretch of it back cut short'));
    return stored;
  }
}


// Writes the patched file into the file itself, through a writable stream
// of its handle: the browser writes into a copy that it keeps beside the
// file and puts it in the file's place when the stream closes, or throws it
// away when the job fails. The whole file is written, the original's bytes
// read as one stream with the written bytes in their places, in large
// writes: every write costs the browser about as much as writing 100 KiB,
// so a write per record would cost far more than the file's bytes, and
// asking the browser to start the copy from the file's contents costs as
// much as writing them all.
const WRITE_LENGTH = 4 << 20;

export class FileWriter {
  constructor(writable, original) {
    this.joinGap = 0;  // it reads the whole original anyway
    this.writable = writable;
    this.original = original;
    this.pieces = new PieceReader(original);
    this.read = 0;      // bytes of the original taken from the stream
    this.position = 0;  // bytes of the result buffered or written
    this.buffer = new WriteBuffer(WRITE_LENGTH, (bytes) => writable.write(bytes));
    this.zeros = new Uint8Array(64 << 10);
  }

  // Takes the next count bytes of the original, or zeros past its end, and
  // adds them to the result unless skip is set.
  async takeOriginal(count, skip) {
    while (count > 0) {
      let bytes;
      if (this.read >= this.original.size) {
        bytes = this.zeros.subarray(0, Math.min(count, this.zeros.length));
      } else {
        bytes = await this.pieces.next(count);
        this.read += bytes.length;
      }
      if (!skip) await this.buffer.put(bytes);
      count -= bytes.length;
    }
  }

  async put(at, bytes) {
    await this.takeOriginal(at - this.position, false);
    await this.buffer.put(bytes);
    await this.takeOriginal(bytes.length, true);
    this.position = at + bytes.length;
  }

  async finish(length) {
    await this.takeOriginal(length - this.position, false);
    this.position = length;
    await this.buffer.empty();
    await this.pieces.cancel();
    await this.writable.close();
  }
}

