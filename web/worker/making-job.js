// SPDX-License-Identifier: MIT
// The workers' part of making a patch: the header and the core's verdict on
// the two lengths, then the records of every stretch of the two files that
// the page hands out (several of these workers read side by side).
import { loadCore } from './core.js';
import { PieceReader } from '../shared/file-reading.js';
import { Reply, statusName } from '../shared/messages.js';

let core = null;
let scanFiles = null;

// Reads a stretch of a file as one stream, into the core's memory (see
// STRETCH in page/making-card.js for why a stream).
class StretchReader {
  constructor(file, start, end) {
    this.pieces = new PieceReader(file, file.slice(start, end).stream());
  }

  // Puts the next count bytes at address in the core's memory.
  async readInto(address, count) {
    while (count > 0) {
      const bytes = await this.pieces.next(count);
      core.HEAPU8.set(bytes, address);
      address += bytes.length;
      count -= bytes.length;
    }
  }
}

// The header and the core's verdict on the two lengths, before any scan.
export async function startMaking({ original, modified, title }) {
  scanFiles = { original, modified };
  core = await loadCore();
  const verdict = core._mk_check_lengths(original.size, modified.size);
  // The core takes the title as a C string, of which the header keeps far
  // fewer bytes than are passed here.
  const titleBytes = new TextEncoder().encode(title).subarray(0, 1024);
  const at = core._mk_original();
  core.HEAPU8.set(titleBytes, at);
  core.HEAPU8[at + titleBytes.length] = 0;
  const used = core._mk_header(at);
  const header = core.HEAPU8.slice(core._mk_out(), core._mk_out() + used).buffer;
  postMessage({ type: Reply.Started, verdict: statusName(verdict), header, chunkLength: core._mk_chunk_length() },
    [header]);
}

// Compares the stretch [base, base + length) of both files, a chunk at a
// time, and sends every chunk's records back, numbered from the file's start.
// The first stretch may come while the core is still being made.
export async function scanStretch({ base, length }) {
  core = await loadCore();
  const chunkLength = core._mk_chunk_length();
  const original = new StretchReader(scanFiles.original, base, base + length);
  const modified = new StretchReader(scanFiles.modified, base, base + length);
  for (let at = base; at < base + length; at += chunkLength) {
    const count = Math.min(chunkLength, base + length - at);
    await Promise.all([original.readInto(core._mk_original(), count), modified.readInto(core._mk_modified(), count)]);
    const used = core._mk_scan(count, at);
    const records = core.HEAPU8.slice(core._mk_out(), core._mk_out() + used).buffer;
    const last = at + count === base + length;
    if (last) await Promise.all([original.pieces.cancel(), modified.pieces.cancel()]);
    postMessage({ type: Reply.Chunk, chunk: at / chunkLength, last, records }, [records]);
  }
}
