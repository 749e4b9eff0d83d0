// SPDX-License-Identifier: MIT
// A staging buffer: bytes are copied into it until it is full, and the full
// buffer is handed on in one piece (to a Blob, to a file), which costs far
// less than handing on every small run of bytes by itself. Used by the page
// and by its workers.
'use strict';

class Stage {
  // empty(bytes) takes the staged bytes (a view of the buffer, which is used
  // again once it returns or its promise settles).
  constructor(length, empty) {
    this.buffer = new Uint8Array(length);
    this.used = 0;
    this.emptyInto = empty;
  }

  // Copies bytes in, emptying the buffer whenever it is full; placed(at,
  // count), if given, learns where each part of them went.
  async put(bytes, placed) {
    for (let from = 0; from < bytes.length;) {
      if (this.used === this.buffer.length) await this.empty();
      const count = Math.min(bytes.length - from, this.buffer.length - this.used);
      this.buffer.set(bytes.subarray(from, from + count), this.used);
      if (placed) placed(this.used, count);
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

// The names of the patched files that the apply worker stages in the
// origin's private file system; the page removes those that earlier jobs
// left.
const STAGING_PREFIX = 'patched-';
