// SPDX-License-Identifier: MIT
// The checksums of a file (CRC32, MD5 and SHA-1, and the SHA-256 that a
// patch page checks its patch with), computed in the workers of one ring: the first reads the file as one stream and computes the CRC32,
// the second the MD5, the third the SHA-1, each as the bytes come; the last
// hands every buffer back to the first. A few buffers carry the whole file,
// so the memory stays the same whatever its size, and the three run side by
// side, as fast as the slowest of them. Each reports its own progress and
// its checksum, in lower-case hex, to the page.
import { createCRC32, createMD5, createSHA1, createSHA256 } from 'hash-wasm';

import { PieceReader } from '../shared/file-reading.js';
import { countRead } from '../shared/memory.js';
import { Reply } from '../shared/messages.js';

const SUM_BUFFER_LENGTH = 1 << 20;
const SUM_BUFFERS = 4;
const SUM_PROGRESS_STEP = 32 << 20;
const HASHERS = { crc32: createCRC32, md5: createMD5, sha1: createSHA1, sha256: createSHA256 };

// One worker's part: kind is its checksum; the first of the ring (reader
// set) reads file, the others take the buffers from previous. Every worker
// passes each buffer on to next, then the end of the file (null).
export async function sum({ kind, file, reader, previous, next }) {
  const hasher = await HASHERS[kind]();
  hasher.init();
  let done = 0, reported = 0;
  const hash = (bytes) => {
    hasher.update(bytes);
    done += bytes.length;
    if (done - reported >= SUM_PROGRESS_STEP) {
      reported = done;
      postMessage({ type: Reply.SumProgress, kind, done, total: file.size });
    }
  };
  const finish = () => postMessage({ type: Reply.Sum, kind, hex: hasher.digest('hex') });

  if (!reader) {
    previous.onmessage = ({ data }) => {
      if (data !== null) {
        hash(new Uint8Array(data.buffer, 0, data.length));
        countRead(data.length);  // every message leaves some garbage too
      }
      next.postMessage(data, data === null ? [] : [data.buffer]);
      if (data === null) finish();
    };
    return;
  }

  const free = Array.from({ length: SUM_BUFFERS }, () => new ArrayBuffer(SUM_BUFFER_LENGTH));
  let wake = null;
  previous.onmessage = ({ data }) => {
    if (data === null) return;
    free.push(data.buffer);
    if (wake) wake();
  };
  const pieces = new PieceReader(file);
  for (let left = file.size; left > 0;) {
    while (free.length === 0) await new Promise((resolve) => { wake = resolve; });
    wake = null;
    const buffer = free.pop();
    const view = new Uint8Array(buffer);
    const length = await pieces.fill(view, left);
    left -= length;
    hash(view.subarray(0, length));
    next.postMessage({ buffer, length }, [buffer]);
  }
  await pieces.cancel();
  next.postMessage(null);
  finish();
}
