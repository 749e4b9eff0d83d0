// SPDX-License-Identifier: MIT
// A buffer that gathers bytes until it is full and hands them on in one piece
// (to a Blob, to a file), which costs far less than handing on every small
// run of bytes by itself. Used by the page and by its workers.

export class WriteBuffer {
  // empty(bytes) takes the gathered bytes (a view of the buffer, which is
  // used again once it returns or its promise settles).
  constructor(length, empty) {
    this.buffer = new Uint8Array(length);
    this.used = 0;
    this.emptyInto = empty;
  }

  // Copies bytes in, emptying the buffer whenever it is full.
  async put(bytes) {
    for (let from = 0; from < bytes.length;) {
      if (this.used === this.buffer.length) await this.empty();
      const count = Math.min(bytes.length - from, this.buffer.length - this.used);
      this.buffer.set(bytes.subarray(from, from + count), this.used);
      this.used += count;
      from += count;
    }
  }

  async empty() {
    if (this.used === 0) return;
    const bytes = this.buffer.subarray(0, this.used);
    this.used = 0;
    await this.emptyInto(bytes);
  }
}
