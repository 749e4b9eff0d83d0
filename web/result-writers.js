// SPDX-License-Identifier: MIT
// Two of the three ways the apply worker writes the patched file (the third
// is staged-file.js), behind one shape: put(at, bytes) with the written bytes
// for [at, at + bytes.length), in increasing order of position, then
// finish(length); joinGap says how close written runs are to be joined,
// with the original's bytes between them, before they are put.
//
//   ResultBuilder  builds the patched file as a Blob, from slices of the
//                  original and the written bytes, without reading the
//                  original;
//   FileWriter     writes the patched file into the file itself, through a
//                  writable stream of its handle.
import { PieceReader } from './file-reading.js';
import { collectGarbage } from './memory.js';
import { WriteBuffer } from './write-buffer.js';

// Builds the patched file as a Blob, in order of position: slices of the
// original where nothing was written, zeros in a gap past its end, and the
// written bytes, without reading the original. A Blob of tens of thousands
// of parts is slow to make, so the parts go into Blobs of PARTS_PER_BLOB
// parts, and the patched file is the Blob of those.
const PARTS_PER_BLOB = 1000;

export class ResultBuilder {
  constructor(original) {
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
  }

  add(part) {
    this.parts.push(part);
    if (this.parts.length === PARTS_PER_BLOB) this.close();
  }

  // The slices put into a Blob leave garbage of some KiB each in the
  // worker, which the collector is asked to take with every Blob made.
  close() {
    if (this.parts.length > 0) this.blobs.push(new Blob(this.parts));
    this.parts = [];
    collectGarbage();
  }

  async put(at, bytes) {
    if (at > this.position) this.gapTo(at);
    this.add(bytes.slice());  // the bytes are the core's, and change
    this.position = at + bytes.length;
  }

  gapTo(end) {
    const originalEnd = Math.min(end, this.original.size);
    if (this.position < originalEnd) this.add(this.original.slice(this.position, originalEnd));
    for (let at = Math.max(this.position, this.original.size); at < end;) {
      this.zeros ??= new Blob([new Uint8Array(1 << 20)]);
      const count = Math.min(end - at, this.zeros.size);
      this.add(count === this.zeros.size ? this.zeros : this.zeros.slice(0, count));
      at += count;
    }
    this.position = Math.max(this.position, end);
  }

  async finish(length) {
    this.gapTo(length);
    this.close();
    return new Blob(this.blobs, { type: 'application/octet-stream' });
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

