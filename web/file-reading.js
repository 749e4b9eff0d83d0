// SPDX-License-Identifier: MIT
// Reading the chosen files in the workers: a slice at a time, or a stream
// taken apart in pieces of any length, with the memory of what was read
// given back once it is used.
import { countRead, release } from './memory.js';

export function readError(file, error) {
  const failure = new Error(`Cannot read ${file.name}: the browser could not read it ` +
    '(was it changed, moved or deleted after it was chosen?)');
  failure.cause = error;
  return failure;
}

// The bytes [start, end) of file.
export async function readChecked(file, start, end) {
  try {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  } catch (error) {
    throw readError(file, error);
  }
}

// Takes a file's stream apart in pieces of any length, giving the memory of
// every piece of the stream back once all of it is taken.
export class PieceReader {
  constructor(file, stream = file.stream()) {
    this.file = file;
    this.reader = stream.getReader();
    this.piece = null;  // the piece of the stream being taken apart
    this.used = 0;      // how much of it is taken
  }

  // The next bytes of the stream, at most count of them (at least one): a
  // view that stays valid until the next call.
  async next(count) {
    if (this.piece !== null && this.used === this.piece.length) {
      release(this.piece.buffer);
      this.piece = null;
    }
    if (this.piece === null) {
      let next;
      try {
        next = await this.reader.read();
      } catch (error) {
        throw readError(this.file, error);
      }
      if (next.done) throw readError(this.file);
      this.piece = next.value;
      this.used = 0;
      countRead(this.piece.length);
    }
    const taken = Math.min(count, this.piece.length - this.used);
    this.used += taken;
    return this.piece.subarray(this.used - taken, this.used);
  }

  // Fills view from the stream, up to its length or until count bytes are
  // taken; returns how many it put there.
  async fill(view, count = view.length) {
    let length = 0;
    while (length < view.length && length < count) {
      const bytes = await this.next(Math.min(view.length, count) - length);
      view.set(bytes, length);
      length += bytes.length;
    }
    return length;
  }

  // Ends the stream and gives its last piece back. A stream read to its
  // last byte but not ended keeps the browser's buffers for it.
  async cancel() {
    if (this.piece !== null) release(this.piece.buffer);
    this.piece = null;
    await this.reader.cancel().catch(() => {});
  }
}
