// SPDX-License-Identifier: MIT
// gzip, as the engines' own CompressionStream and DecompressionStream make
// and read it: a patch may come compressed (NAME.zrk.gz), and patch pages
// store theirs compressed.
import { readChecked } from './file-reading.js';

// A gzip stream begins with the bytes 1f 8b and the compression method 8
// (deflate, the one gzip defines). A patch begins with its signature, so
// the first bytes tell the two apart, whatever the file's name.
export const startsAsGzip = (head) => head.length >= 3 && head[0] === 0x1f && head[1] === 0x8b && head[2] === 8;

export async function isGzip(file) {
  return startsAsGzip(await readChecked(file, 0, 3));
}

// The bytes of the gzip Blob blob, decompressed as they are read. A damaged
// or cut stream errors the stream (the engines check gzip's own CRC32 and
// length at its end), so a reader that reads to the end has seen it whole.
export const gunzipStream = (blob) => blob.stream().pipeThrough(new DecompressionStream('gzip'));

// The bytes of blob, compressed with gzip as they are read.
export const gzipStream = (blob) => blob.stream().pipeThrough(new CompressionStream('gzip'));
