// SPDX-License-Identifier: MIT
// The benchmark's files, made once in build/web-bench-data: for each size an
// original of random bytes and a modified copy with 20,000 scattered changes
// of 1 to 40 bytes, like a translation patch. The positions of the changes
// are the same every time; the random bytes are not, nor need they be.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const VERSION = '1';
const CHANGES = 20000;

// A small deterministic generator, so that every run measures the same pair.
function* randoms(seed) {
  let x = BigInt(seed) | 1n;
  for (;;) {
    x ^= (x << 13n) & 0xffffffffffffffffn;
    x ^= x >> 7n;
    x ^= (x << 17n) & 0xffffffffffffffffn;
    yield Number(x & 0xffffffffffffn);
  }
}

function writeRandom(file, size) {
  const fd = fs.openSync(file, 'w');
  const chunk = Buffer.alloc(4 << 20);
  for (let at = 0; at < size; at += chunk.length) {
    crypto.randomFillSync(chunk);
    fs.writeSync(fd, chunk, 0, Math.min(chunk.length, size - at), at);
  }
  fs.closeSync(fd);
}

function change(original, modified, size, seed) {
  fs.copyFileSync(original, modified);
  const fd = fs.openSync(modified, 'r+');
  const random = randoms(seed);
  const bytes = Buffer.alloc(40);
  for (let n = 0; n < CHANGES; n++) {
    const at = random.next().value % (size - 40);
    const length = 1 + (random.next().value % 40);
    fs.readSync(fd, bytes, 0, length, at);
    for (let i = 0; i < length; i++) bytes[i] ^= 1 + (random.next().value % 255);
    fs.writeSync(fd, bytes, 0, length, at);
  }
  fs.closeSync(fd);
}

// A sparse pair of that size in dir, unless it is there: an original of
// zeros that takes no disk space, and a copy with the same 20,000 changes.
export function makeSparsePair(dir, size) {
  fs.mkdirSync(dir, { recursive: true });
  const name = `${size / 2 ** 30}g-sparse`;
  const original = path.join(dir, `${name}.orig`), modified = path.join(dir, `${name}.mod`);
  const stamp = path.join(dir, `${name}.version`);
  if (!fs.existsSync(stamp) || fs.readFileSync(stamp, 'utf8') !== VERSION) {
    for (const at of [original, modified]) {
      fs.writeFileSync(at, '');
      fs.truncateSync(at, size);
    }
    const fd = fs.openSync(modified, 'r+');
    const random = randoms(size + 3);
    const bytes = Buffer.alloc(40);
    for (let n = 0; n < CHANGES; n++) {
      const at = random.next().value % (size - 40);
      const length = 1 + (random.next().value % 40);
      for (let i = 0; i < length; i++) bytes[i] = 1 + (random.next().value % 255);
      fs.writeSync(fd, bytes, 0, length, at);
    }
    fs.closeSync(fd);
    fs.writeFileSync(stamp, VERSION);
  }
  return { original, modified, size };
}

// Makes the pairs of the given sizes (in bytes) in dir unless they are there.
export function makePairs(dir, sizes) {
  fs.mkdirSync(dir, { recursive: true });
  const pairs = {};
  for (const size of sizes) {
    const name = `${size / 2 ** 30}g`;
    const original = path.join(dir, `${name}.orig`), modified = path.join(dir, `${name}.mod`);
    const stamp = path.join(dir, `${name}.version`);
    if (!fs.existsSync(stamp) || fs.readFileSync(stamp, 'utf8') !== VERSION) {
      console.error(`making the ${name} pair in ${dir}...`);
      writeRandom(original, size);
      change(original, modified, size, size + 1);
      fs.writeFileSync(stamp, VERSION);
    }
    pairs[name] = { original, modified, size };
  }
  return pairs;
}
