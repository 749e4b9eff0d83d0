// SPDX-License-Identifier: MIT
// What the page's tests share: a browser with the page open for each test
// file, files in a work folder, the native programs and their checksums, the
// page's jobs driven through its test interface (the ids of index.html), and
// which engines each test runs in.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe as nodeDescribe, test as nodeTest } from 'node:test';

import { ENGINES, engine, fitpatch, forgepatch, knownFailures, launch, openPage, pageFile, pick, run } from './browser.mjs';

// The tests run in the engine that FORGEPATCH_BROWSER names (browser.mjs).
// A test runs in Chromium alone unless it is given everyEngine; what differs
// by engine is not the core's logic but how the page reads, keeps and saves
// files, so the tests of those paths run everywhere, the rest once. A known
// failure of the engine (knownFailures in browser.mjs) runs as a test to do.
export const everyEngine = { engines: ENGINES };
// A suite or test of what Chromium alone has, with the reason.
export const chromiumOnly = (because) => ({ engines: ['chromium'], because });

function options(name, { engines = ['chromium'], because = 'the same in every engine: run in Chromium alone' } = {}) {
  if (!engines.includes(engine)) return { skip: `not in ${engine}: ${because}` };
  const known = knownFailures[engine]?.[name];
  // Outside Chromium a test stuck on the page ends, and the next one runs.
  return { ...(known ? { todo: `fails in ${engine}: ${known}` } : {}), ...(engine === 'chromium' ? {} : { timeout: 300_000 }) };
}

// test(name, [where], fn) and describe(name, [where], fn), where is
// everyEngine or chromiumOnly(reason); a suite given everyEngine leaves each
// of its tests to say where it runs.
export function test(name, ...rest) {
  const fn = rest.pop();
  return nodeTest(name, options(name, rest[0]), fn);
}
export function describe(name, ...rest) {
  const fn = rest.pop();
  const { skip } = options(name, rest[0] ?? everyEngine);
  return nodeDescribe(name, skip ? { skip } : {}, fn);
}

// A small deterministic random generator (mulberry32).
export function random(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function randomBytes(length, next) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) bytes[i] = Math.floor(next() * 256);
  return bytes;
}

// Hand-built patches, for what the maker never writes.
export const header = (description = '') => {
  const bytes = Buffer.alloc(56, ' ');
  bytes.write('ZRK10', 0, 'latin1');
  bytes[5] = 0;
  Buffer.from(description, 'latin1').copy(bytes, 6, 0, 50);
  return bytes;
};
export const offset = (at) => { const bytes = Buffer.alloc(4); bytes.writeInt32LE(at); return bytes; };
export const change = (at, data) => Buffer.concat([offset(at), Buffer.from([data.length]), Buffer.from(data)]);
export const fill = (at, byte, repeat) => Buffer.concat([offset(at), Buffer.from([0, byte, repeat])]);

// The checksums of a file by the system's own tools: md5sum, sha1sum and
// Python's zlib.crc32, in lower-case hex.
const CRC32 = 'import sys, zlib\nc = 0\nwith open(sys.argv[1], "rb") as f:\n' +
  '    while (b := f.read(1 << 22)): c = zlib.crc32(b, c)\nprint("%08x" % c)';
export async function nativeSums(at) {
  const output = (command, args) => new Promise((resolve, reject) =>
    execFile(command, args, (error, stdout) => (error ? reject(error) : resolve(stdout))));
  const [crc32, md5, sha1] = await Promise.all([
    output('python3', ['-c', CRC32, at]), output('md5sum', [at]), output('sha1sum', [at])]);
  return { crc32: crc32.trim(), md5: md5.split(' ')[0], sha1: sha1.split(' ')[0] };
}

// Starts a browser with the page open before the file's tests and ends it
// after them. The session's fields are set once its tests run.
export function session() {
  const s = { work: null, browser: null, page: null };
  let fileCount = 0;

  before(async () => {
    for (const needed of [pageFile, forgepatch, fitpatch])
      assert.ok(fs.existsSync(needed), `${needed} is missing: run bash scripts/web test`);
    // Large files among them: the work folder is in the system's temporary folder.
    s.work = fs.mkdtempSync(path.join(os.tmpdir(), 'forgepatch-web-test-'));
    s.browser = await launch(s.work);
    s.page = await openPage(s.browser);
  });

  after(async () => {
    await s.browser?.close();
    if (s.work) fs.rmSync(s.work, { recursive: true, force: true });
  });

  // A new file in the work folder; name keeps its extension for the download.
  s.file = (bytes, name = 'file.bin') => {
    const at = path.join(s.work, `${++fileCount}-${name}`);
    fs.writeFileSync(at, bytes);
    return at;
  };

  // A sparse file of the given length, which costs no disk space.
  s.sparse = (length, name = 'sparse.img') => {
    const at = s.file(Buffer.alloc(0), name);
    fs.truncateSync(at, length);
    return at;
  };

  s.nativeMake = (original, modified, title) => {
    const out = path.join(s.work, `${++fileCount}-native.zrk`);
    const args = ['-q', ...(title === undefined ? [] : ['-d', title]), original, modified, out];
    const result = spawnSync(forgepatch, args);
    return { status: result.status, patch: result.status === 0 ? fs.readFileSync(out) : null, path: out };
  };

  // Fitpatch on a copy of original; the copy's bytes after the run (its
  // path alone when large is set).
  s.nativeApply = (original, patch, large = false) => {
    const copy = path.join(s.work, `${++fileCount}-native-copy`);
    if (large) spawnSync('cp', ['--sparse=always', original, copy]);
    else fs.copyFileSync(original, copy);
    const result = spawnSync(fitpatch, ['-q', copy, patch]);
    return { status: result.status, bytes: large ? null : fs.readFileSync(copy), path: copy };
  };

  s.setTitle = async (title) => {
    await s.page.$eval('#make-title', (input, value) => { input.value = value; }, title ?? '');
  };

  // Runs a job and returns its status and, when it finished, what it
  // downloaded; on the page target, the session's page unless given. A job
  // that stops for a yes gets the buttons of yes pressed, one per stop.
  s.pageJob = async (job, inputs, button, target = s.page, yes = []) => {
    for (const [id, at] of Object.entries(inputs)) await pick(target, id, at);
    let status = await run(target, job, button);
    for (const answer of yes) if (status.state === 'stopped') status = await run(target, job, answer);
    if (status.state !== 'done') return { ...status, bytes: null };
    const saved = await s.browser.download();
    const bytes = fs.readFileSync(saved.path);
    fs.rmSync(saved.path);
    return { ...status, name: saved.name, bytes };
  };

  s.pageMake = async (original, modified, title) => {
    await s.setTitle(title);
    return s.pageJob('make', { 'make-original': original, 'make-modified': modified });
  };
  s.pageApply = (original, patch, target, yes) =>
    s.pageJob('apply', { 'apply-original': original, 'apply-patch': patch }, undefined, target, yes);

  // A refused job offers nothing to save: the save link, which every
  // download goes through, stays hidden and empty.
  s.assertNoDownload = async (job) => {
    assert.deepEqual(await s.page.$eval(`#${job}-save`, (link) => [link.hidden, link.hasAttribute('href')]), [true, false]);
    assert.equal(s.browser.pendingDownloads(), 0);
  };

  // The checksums in the box of that id once all are done (or one failed).
  s.pageSums = async (id, target = s.page) => {
    await target.waitForFunction((box) => ['done', 'failed'].includes(document.getElementById(box).dataset.state),
      { timeout: 0, polling: 50 }, id);
    return target.$eval(`#${id}`, ({ dataset: { state, crc32, md5, sha1 } }) => ({ state, crc32, md5, sha1 }));
  };

  return s;
}
