// SPDX-License-Identifier: MIT
// A patch that comes compressed with gzip (NAME.zrk.gz), told by its first
// bytes, not its name (shared/gzip.js). The core reads a patch at positions
// of its choosing (the check, then every window once more), which a stream
// cannot give, so the patch is decompressed once, in full, before its header
// is checked, and kept where the patched file would be kept: a staged file
// of the origin's private file system, a Blob whose stretches move to
// IndexedDB, or the browser's memory. A damaged or cut stream fails the job
// before anything is written.
import { readChecked, readError } from '../shared/file-reading.js';
import { gunzipStream, isGzip } from '../shared/gzip.js';
import { countRead, release } from '../shared/memory.js';
import { MEMORY_RESULT_LIMIT, Storage } from '../shared/messages.js';
import { StagedFile, privateFolder } from '../shared/staged-file.js';
import { WriteBuffer } from '../shared/write-buffer.js';
import { ResultBuilder, storageWay } from './result-writers.js';

// The decompressed bytes go on in pieces of this length: a write into the
// staged file, or a part of the Blob, costs about the same whatever its
// length, and the engines hand out pieces of a few tens of KiB.
const PIECE_LENGTH = 1 << 20;

export const damagedText = (patch) =>
  `${patch.name} is damaged: its compressed data is cut short or corrupt. Nothing was written.`;

const tooLongText = (patch) => `${patch.name} is longer than ${MEMORY_RESULT_LIMIT / 2 ** 30} GiB once ` +
  'decompressed, more than this browser lets the page keep in memory. Nothing was written. Decompress ' +
  'it first and choose the patch it gives, or try another browser, or the page served from a web address ' +
  'instead of opened from disk.';

// The compressed bytes go to the engine's decompressor in pieces of at
// most this length: some engines decompress each piece they are given into
// one piece of their own, however long (WebKit made one of 20 MiB of 20 KiB
// that held a run of one byte), and deflate makes no piece more than about
// a thousand times longer, so no piece held at once is over some 16 MiB.
const COMPRESSED_PIECE = 16 << 10;

// The compressed bytes of patch as a stream, in pieces of up to
// COMPRESSED_PIECE, onRead(count) told of every piece read; failed is the
// browser's error if reading the file failed, as against decompressing
// what was read.
function countedSource(patch, onRead) {
  const source = { failed: null };
  let reader = null, read = 0, piece = null, used = 0;
  source.stream = () => new ReadableStream({
    start: () => {
      reader = patch.stream().getReader();
      onRead(0);
    },
    pull: async (controller) => {
      if (piece === null || used === piece.length) {
        let next;
        try {
          next = await reader.read();
        } catch (error) {
          source.failed = error ?? new Error('unreadable');
          throw error;
        }
        if (next.done) return controller.close();
        [piece, used] = [next.value, 0];
        read += piece.length;
        onRead(read);
      }
      // A copy: the decompressor may keep what it is given.
      const count = Math.min(COMPRESSED_PIECE, piece.length - used);
      controller.enqueue(piece.slice(used, used + count));
      used += count;
    },
    cancel: (reason) => reader.cancel(reason),
  }, { highWaterMark: 0 });
  return source;
}

// The decompressed patch in the worker's own memory, where the browser
// gives the page no way to its disk: the pieces as they came, read as a
// Blob is read (shared/file-reading.js readChecked). A Blob would not do:
// a worker of a page opened from disk may read no Blob in some browsers,
// not even one it made.
class HeldBytes {
  constructor(name) {
    this.name = name;
    this.pieces = [];
    this.size = 0;
  }

  async put(at, bytes) {
    this.pieces.push(bytes.slice());
    this.size = at + bytes.length;
  }

  async finish() {
    return this;
  }

  // [start, end) of the bytes, with arrayBuffer() as a Blob's slice has.
  slice(start, end) {
    return {
      arrayBuffer: async () => {
        const bytes = new Uint8Array(Math.max(0, Math.min(end, this.size) - start));
        this.copyTo(bytes, start);
        return bytes.buffer;
      },
    };
  }

  // Fills target with the bytes from start on. The core reads through
  // this, straight into its memory: it reads the patch once for every
  // window, and a buffer for every read, left to the collector, took WebKit
  // past 6 GiB for a patch of 200 MiB.
  copyTo(target, start) {
    const end = start + target.length;
    let index = Math.floor(start / PIECE_LENGTH);
    for (let at = start; at < end; index++) {
      const piece = this.pieces[index], pieceStart = index * PIECE_LENGTH;
      const taken = piece.subarray(at - pieceStart, Math.min(piece.length, end - pieceStart));
      target.set(taken, at - start);
      at += taken.length;
    }
  }
}

// A plain patch, as it was chosen.
class PlainPatch {
  constructor(blob) {
    this.blob = blob;
  }

  async failed(error) {
    return error;
  }

  async remove() {}
}

// A decompressed patch, which the job removes once it is over.
class DecompressedPatch {
  constructor(blob, staged) {
    this.blob = blob;
    this.staged = staged;
  }

  // The job's error once the decompressed patch is removed.
  async failed(error) {
    return this.staged ? this.staged.failed(error) : error;
  }

  async remove() {
    const reason = await this.staged?.remove();
    if (reason) console.warn(`The decompressed patch stays in the page's storage until it next opens: ${reason}.`);
  }
}

// The patch the core reads: patch itself, or, where it is compressed, its
// decompressed bytes (with patch's name), onRead(count) told how many of
// the compressed bytes are read as it goes. Has blob, and remove() and
// failed(error) (the error once it is removed), one of which the job calls
// before its last word to the page.
export async function readablePatch(patch, onRead) {
  if (!await isGzip(patch)) return new PlainPatch(patch);
  const way = await storageWay();
  let builder;
  if (way === Storage.PrivateFiles) builder = await StagedFile.create(await privateFolder(), new Blob([]), () => {});
  else if (way === Storage.IndexedDB) builder = new ResultBuilder(new Blob([]), { toDisk: true });
  else builder = new HeldBytes(patch.name);
  const staged = builder instanceof StagedFile ? builder : null;
  const decompressed = new DecompressedPatch(null, staged);
  try {
    decompressed.blob = await decompress(patch, builder, way, onRead);
  } catch (error) {
    throw await decompressed.failed(error);
  }
  return decompressed;
}

async function decompress(patch, builder, way, onRead) {
  const source = countedSource(patch, onRead);
  const reader = gunzipStream(source).getReader();
  // The engine's error, read or decompressing, in words that name the patch.
  const next = () => reader.read().catch((error) => {
    if (source.failed) throw readError(patch, source.failed);
    throw Object.assign(new Error(damagedText(patch)), { cause: error });
  });
  let length = 0, decompressed = 0;
  const buffer = new WriteBuffer(PIECE_LENGTH, async (bytes) => {
    await builder.put(length, bytes);
    length += bytes.length;
  });
  try {
    for (let piece; !(piece = await next()).done;) {
      decompressed += piece.value.length;
      if (way === Storage.Memory && decompressed > MEMORY_RESULT_LIMIT) throw new Error(tooLongText(patch));
      await buffer.put(piece.value);
      countRead(piece.value.length);
      // A piece of a buffer of its own is given back at once (shared/memory.js).
      if (piece.value.byteLength === piece.value.buffer.byteLength) release(piece.value.buffer);
    }
    await buffer.empty();
  } finally {
    await reader.cancel().catch(() => {});
  }
  // gzip ends with the length of what it compressed, modulo 2^32: a stream
  // cut short ends in other bytes. The engines check it themselves; this
  // holds whatever the engine.
  const trailer = await readChecked(patch, Math.max(0, patch.size - 4), patch.size);
  const said = trailer.length === 4 ? new DataView(trailer.buffer).getUint32(0, true) : -1;
  if (said !== length % 2 ** 32) throw new Error(damagedText(patch));
  const kept = await builder.finish(length);
  // Named as the patch, for the words of a read that fails.
  return kept instanceof Blob ? new File([kept], patch.name, { type: 'application/octet-stream' }) : kept;
}

// The first count bytes of patch once decompressed, or fewer where the
// stream ends or fails before (the header check then says what they are),
// read as a Blob and named as the patch; patch itself unless it is
// compressed. Far shorter than a piece of HeldBytes.
export async function patchStart(patch, count) {
  if (!await isGzip(patch)) return patch.slice(0, count);
  const reader = gunzipStream(patch).getReader();
  const pieces = [];
  let length = 0;
  try {
    while (length < count) {
      const next = await reader.read();
      if (next.done) break;
      pieces.push(next.value);
      length += next.value.length;
    }
  } catch {
    // what came before the damage is all there is
  } finally {
    await reader.cancel().catch(() => {});
  }
  const start = new Uint8Array(Math.min(length, count));
  for (let at = 0, index = 0; at < start.length; at += pieces[index++].length)
    start.set(pieces[index].subarray(0, start.length - at), at);
  const held = new HeldBytes(patch.name);
  await held.put(0, start);
  return held;
}
