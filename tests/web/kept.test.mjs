// SPDX-License-Identifier: MIT
// The patched file is kept whole, or the job fails in words: each test opens
// the page with a script that runs at the start of every worker of the page
// and takes from it what a browser may refuse (IndexedDB, the origin's
// private file system, a write, a second handle of a file), then reads the
// page's own state (its status, its notes, what it saved and left behind),
// so that the tests hold in any browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { errorText } from '../../web/shared/messages.js';
import { openPage, pageFile, pick, run, serve } from './browser.mjs';
import { change, fill, header, random, randomBytes, session } from './fixtures.mjs';

const s = session();
const MiB = 1 << 20;

// The page's workers are made from Blobs of script: a script put before
// each one's own runs first in every worker, the copiers that workers start
// included (they start from the same Blob). spillBytes, if given, is the
// apply jobs' limit of bytes before a stretch moves to IndexedDB; onPage,
// if given, runs on the page itself as it opens.
async function pageWith(url, prelude, spillBytes, onPage = '') {
  const page = await s.browser.browser.newPage();
  await page.evaluateOnNewDocument((code, spill, pageCode) => {
    new Function(pageCode)();
    const create = URL.createObjectURL;
    URL.createObjectURL = function (blob) {
      const wrapped = blob instanceof Blob && blob.type === 'text/javascript'
        ? new Blob([`${code}\n`, blob], { type: blob.type }) : blob;
      return create.call(URL, wrapped);
    };
    if (spill === null) return;
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (message, ...rest) {
      return post.call(this, message?.job === 'apply' ? { ...message, spillBytes: spill } : message, ...rest);
    };
  }, prelude, spillBytes ?? null, onPage);
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

// What a worker may be refused.
const REFUSE = {
  indexedDB: 'IDBFactory.prototype.open = function () { throw new DOMException("", "SecurityError"); };',
  privateFiles: 'if (self.StorageManager) StorageManager.prototype.getDirectory = () => ' +
    'Promise.reject(new DOMException("", "SecurityError"));',
  // Stores the probe's few bytes, aborts the transaction of any larger Blob:
  // the transaction's error is then null.
  storedStretch: 'const put = IDBObjectStore.prototype.put; IDBObjectStore.prototype.put = function (value, key) {' +
    ' if (!(value instanceof Blob) || value.size < 100) return put.call(this, value, key);' +
    ' const asked = put.call(this, 0, key); this.transaction.abort(); return asked; };',
  // Writes into a staged file fail once a worker has written 64 KiB.
  write: 'const write = FileSystemSyncAccessHandle.prototype.write; let written = 0;' +
    ' FileSystemSyncAccessHandle.prototype.write = function (bytes, options) {' +
    ' written += bytes.byteLength; if (written > 65536) throw new DOMException("", "QuotaExceededError");' +
    ' return write.call(this, bytes, options); };',
  // The staged file ends a byte short of the length asked for.
  truncate: 'const truncate = FileSystemSyncAccessHandle.prototype.truncate;' +
    ' FileSystemSyncAccessHandle.prototype.truncate = function (length) { return truncate.call(this, length - 1); };',
};
// One handle of a file at a time, as some browsers open, within a worker.
const ONE_HANDLE = 'const open = FileSystemFileHandle.prototype.createSyncAccessHandle; let held = 0;' +
  ' FileSystemFileHandle.prototype.createSyncAccessHandle = async function (...options) {' +
  ' if (held > 0) throw new DOMException("", "NoModificationAllowedError");' +
  ' const access = await open.apply(this, options); held++; const close = access.close;' +
  ' access.close = function () { held--; return close.call(this); }; return access; };';

// Applies patch to original on page and returns the status, and what was
// saved, if anything.
async function applyOn(page, original, patch, yes = []) {
  await pick(page, 'apply-original', original);
  await pick(page, 'apply-patch', patch);
  let status = await run(page, 'apply');
  for (const answer of yes) if (status.state === 'stopped') status = await run(page, 'apply', answer);
  if (status.state !== 'done') return { ...status, bytes: null };
  const saved = await s.browser.download();
  const bytes = fs.readFileSync(saved.path);
  fs.rmSync(saved.path);
  return { ...status, bytes };
}

// A failed job offers nothing and says what failed in words.
async function assertFailedInWords(page, applied, reason) {
  assert.equal(applied.state, 'failed', applied.text);
  assert.match(applied.text, reason);
  assert.doesNotMatch(applied.text, /\b(null|undefined)\b|\[object/);
  assert.deepEqual(await page.$eval('#apply-save', (link) => [link.hidden, link.hasAttribute('href')]), [true, false]);
  assert.equal(s.browser.pendingDownloads(), 0);
}

// The lengths of the staged files in the origin's private file system.
const stagedFiles = (page) => page.evaluate(async () => {
  const lengths = [];
  for await (const [name, handle] of (await navigator.storage.getDirectory()).entries())
    if (name.startsWith('patched-')) lengths.push((await handle.getFile()).size);
  return lengths;
});

// A 2 MiB file and a patch with records every few KiB, fills among them,
// and one past the end.
function densePair(seed) {
  const length = 2 * MiB + 333;
  const original = s.file(randomBytes(length, random(seed)), 'image.bin');
  const next = random(seed + 1);
  const records = [];
  for (let at = 17; at < length; at += 1 + Math.floor(next() * 12000))
    records.push(next() < 0.2 ? fill(at, at & 255, 1 + Math.floor(next() * 255))
      : change(at, Array.from({ length: 1 + Math.floor(next() * 200) }, () => Math.floor(next() * 256))));
  records.push(change(length + 50000, [1, 2, 3]));
  return { original, patch: s.file(Buffer.concat([header('Kept'), ...records]), 'dense.zrk') };
}

let served;
before(async () => { served = await serve(pageFile); });
after(() => served?.close());

describe('a browser that keeps no patched file on disk', () => {
  let page;
  before(async () => { page = await pageWith(`file://${pageFile}`, `${REFUSE.indexedDB}\n${REFUSE.privateFiles}`); });
  after(() => page?.close());

  test('is said as the page opens, with the largest file it patches there', async () => {
    await page.waitForSelector('#apply-save-name-storage', { timeout: 30_000 });
    assert.match(await page.$eval('#apply-save-name-storage', (note) => note.textContent),
      /no place on its disk .* files of up to 1 GiB \(1,073,741,824 bytes\) here/);
  });

  test('refuses a longer patched file before it writes, and patches a shorter one in memory', async () => {
    const long = s.sparse(2 ** 30 + 1, 'long.img');
    const onePatch = s.file(Buffer.concat([header('Long'), change(0, [7])]), 'one.zrk');
    await assertFailedInWords(page, await applyOn(page, long, onePatch),
      /would be 1,073,741,825 bytes long: .*no place on its disk.* Nothing was written\. Try another browser/);

    const { original, patch } = densePair(3);
    const applied = await applyOn(page, original, patch, ['apply-confirm']);
    assert.equal(applied.state, 'done', applied.text);
    assert.ok(applied.bytes.equals(s.nativeApply(original, patch).bytes), 'the page\'s patched file is not Fitpatch\'s');
  });
});

// Each case refuses something while the job runs, after the page found its
// way to disk: the job fails, says what failed and what to try, saves
// nothing and leaves no staged file behind.
describe('a stretch of the patched file the browser will not keep fails the job', () => {
  const cases = [
    { name: 'IndexedDB refuses a stretch, without an error (from disk)', served: false,
      prelude: `${REFUSE.privateFiles}\n${REFUSE.storedStretch}`, spillBytes: 3000,
      reason: /could not be kept while it was made: the browser's storage \(IndexedDB\) refused a stretch of it \(.+\)\. Nothing was saved\. Free some disk space, or try another browser/ },
    { name: 'a write into the staged file fails (served)', served: true, prelude: REFUSE.write,
      reason: /could not be kept while it was made: the browser refused a write into the page's storage \(the browser's storage for this page is full\)\. Nothing was saved/ },
    { name: 'the staged file comes out a byte short (served)', served: true, prelude: REFUSE.truncate,
      reason: /could not be kept while it was made: it came out 2,147,487 bytes long, not the 2,147,488 bytes the patch gives\. Nothing was saved/ },
  ];
  for (const { name, served: isServed, prelude, spillBytes, reason } of cases) {
    test(name, async () => {
      const page = await pageWith(isServed ? served.url : `file://${pageFile}`, prelude, spillBytes);
      try {
        const { original, patch } = densePair(5);
        await assertFailedInWords(page, await applyOn(page, original, patch, ['apply-confirm']), reason);
        // The cut staged file goes with the next job, or when the page opens.
        if (isServed && name.includes('short')) await page.reload({ waitUntil: 'load' });
        if (isServed) {
          await page.waitForFunction(async () => {
            for await (const entry of (await navigator.storage.getDirectory()).keys()) if (entry.startsWith('patched-')) return false;
            return true;
          }, { timeout: 10_000, polling: 200 });
          assert.deepEqual(await stagedFiles(page), []);
        }
      } finally {
        await page.close();
      }
    });
  }
});

test('a browser that opens one handle per file stages the patched file through it (served)', async () => {
  const page = await pageWith(served.url, ONE_HANDLE);
  try {
    let saved;
    for (const seed of [11, 12]) {
      const { original, patch } = densePair(seed);
      const applied = await applyOn(page, original, patch, ['apply-confirm']);
      assert.equal(applied.state, 'done', applied.text);
      assert.ok(applied.bytes.equals(s.nativeApply(original, patch).bytes), 'the page\'s patched file is not Fitpatch\'s');
      saved = applied.bytes.length;
    }
    // The download was the staged file; the second job removed the first one's.
    assert.deepEqual(await stagedFiles(page), [saved]);
  } finally {
    await page.close();
  }
});

test('a removal of an earlier staged file that the browser leaves unanswered holds up no job (served)', { timeout: 120_000 }, async () => {
  const page = await pageWith(served.url, '', undefined,
    'FileSystemDirectoryHandle.prototype.removeEntry = () => new Promise(() => {});');
  try {
    for (const seed of [21, 22]) {
      const { original, patch } = densePair(seed);
      const applied = await applyOn(page, original, patch, ['apply-confirm']);
      assert.equal(applied.state, 'done', applied.text);
      assert.ok(applied.bytes.equals(s.nativeApply(original, patch).bytes), 'the page\'s patched file is not Fitpatch\'s');
    }
  } finally {
    await page.close();
  }
});

test('whatever the browser throws is said in words, never "null" or "undefined"', () => {
  const cases = [
    [null, 'the browser gave no reason'],
    [undefined, 'the browser gave no reason'],
    ['', 'the browser gave no reason'],
    ['refused', 'refused'],
    [new Error('it broke'), 'it broke'],
    [new Error(''), 'the browser gave no reason'],
    [new DOMException('', 'QuotaExceededError'), 'the browser\'s storage for this page is full'],
    [new DOMException('The object is in an invalid state.', 'InvalidStateError'), 'The object is in an invalid state.'],
    [new DOMException('', 'SomeNewError'), 'the browser failed (SomeNewError)'],
    [{ message: null }, 'the browser gave no reason'],
    [{}, 'the browser gave no reason'],
    [42, '42'],
  ];
  for (const [error, words] of cases) assert.equal(errorText(error), words, String(error));
});
