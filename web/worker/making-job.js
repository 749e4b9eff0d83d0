// SPDX-License-Identifier: MIT
// The workers' part of making a patch: the header and the core's verdict on
// the two lengths, then the records of every stretch of the two files that
// the page hands out (several of these workers read side by side). Where the
// modified file may be longer, its stretches past the original's end are
// read alone, and all their bytes become records.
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
export async function startMaking({ original, modified, title, grow }) {
  scanFiles = { original, modified };
  core = await loadCore();
  const verdict = core._mk_check_lengths(original.size, modified.size, grow ? 1 : 0);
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

// Compares the stretch [base, base + length) of the modified file with the
// original, a chunk at a time, and sends every chunk's records back,
// numbered from the file's start: the records of the part both files have,
// then those of the modified file's bytes past the original's end. The first
// stretch may come while the core is still being made.
export async function scanStretch({ base, length }) {
  core = await loadCore();
  const chunkLength = core._mk_chunk_length();
  const end = base + length;
  const common = Math.min(end, scanFiles.original.size);
  const original = base < common ? new StretchReader(scanFiles.original, base, common) : null;
  const modified = new StretchReader(scanFiles.modified, base, end);
  for (let at = base; at < end; at += chunkLength) {
    const count = Math.min(chunkLength, end - at);
    const compared = Math.max(0, Math.min(count, common - at));
    await Promise.all([compared > 0 ? original.readInto(core._mk_original(), compared) : null,
      modified.readInto(core._mk_modified(), count)]);
    let used = core._mk_scan(compared, at);
    if (compared < count) used = core._mk_tail(compared, count, at);
    const records = core.HEAPU8.slice(core._mk_out(), core._mk_out() + used).buffer;
    const last = at + count === end;
    if (last) await Promise.all([original?.pieces.cancel(), modified.pieces.cancel()]);
    postMessage({ type: Reply.Chunk, chunk: at / chunkLength, last, records }, [records]);
  }
}
