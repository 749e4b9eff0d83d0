// SPDX-License-Identifier: MIT
// The browser page in headless Chromium, compared byte for byte with the
// native programs: the page's patch must be Forgepatch's, the page's patched
// file must be Fitpatch's, and the page must refuse what they refuse.
//
// Run by `bash scripts/web test`, which builds the page and the programs.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';

import { browserMemory, samplePeak } from '../../bench/web/memory.mjs';
import { forgepatch, openPage, pageFile, pick, run, serve } from './browser.mjs';
import { change, chromiumOnly, describe, everyEngine, fill, header, nativeSums, offset, random, randomBytes, session, test }
  from './fixtures.mjs';

const s = session();
const { file, sparse, nativeMake, nativeApply, setTitle, pageMake, pageApply, assertNoDownload, pageSums } = s;

// --- making and applying, compared with the programs ---------------------------

describe('round trips compared with the programs', () => {
  const next = random(20261222);
  const chunk = 255 * 4096;  // the core's chunk: changes on its borders matter
  const cases = [
    { name: 'one byte', length: 1, changes: [[0, 1]] },
    { name: 'runs that cross multiples of 255', length: 600, changes: [[1, 2], [254, 3], [509, 260]] },
    { name: 'every byte', length: 3000, changes: [[0, 3000]] },
    { name: 'every other byte', length: 2000, changes: Array.from({ length: 1000 }, (_, i) => [2 * i, 1]) },
    // The most bytes of records a chunk can give: three for every byte.
    { name: 'every other byte of more than a chunk', length: chunk + 1001,
      changes: Array.from({ length: Math.floor((chunk + 1001) / 2) }, (_, i) => [2 * i + 1, 1]) },
    { name: 'scattered over chunk borders', length: 2 * chunk + 1000,
      changes: [[chunk - 3, 6], [2 * chunk - 1, 2], [2 * chunk + 999, 1], ...Array.from({ length: 300 },
        () => [Math.floor(next() * (2 * chunk)), 1 + Math.floor(next() * 40)])] },
    { name: 'the last byte only, with a title', length: 70000, changes: [[69999, 1]], title: 'Demo' },
    { name: 'a title longer than 50 bytes', length: 300, changes: [[7, 9]], title: 'T'.repeat(49) + 'é and more words' },
    { name: 'a title that is not ASCII', length: 300, changes: [[7, 9]], title: 'Übersetzung – 日本語' },
  ];
  for (const { name, length, changes, title } of cases) {
    test(name, everyEngine, async () => {
      const original = randomBytes(length, next);
      const modified = Buffer.from(original);
      for (const [at, count] of changes)
        for (let i = at; i < Math.min(at + count, length); i++) modified[i] = original[i] ^ (1 + Math.floor(next() * 255));
      const originalFile = file(original, 'original.iso'), modifiedFile = file(modified, 'modified.iso');

      const native = nativeMake(originalFile, modifiedFile, title);
      assert.equal(native.status, 0);
      const made = await pageMake(originalFile, modifiedFile, title);
      assert.equal(made.state, 'done', made.text);
      assert.ok(made.name.endsWith('modified.zrk'), made.name);
      assert.ok(made.bytes.equals(native.patch), 'the page made another patch than Forgepatch');

      const patchFile = file(made.bytes, 'patch.zrk');
      const applied = await pageApply(originalFile, patchFile);
      assert.equal(applied.state, 'done', applied.text);
      assert.match(applied.text, /^Patch Description : /);
      assert.ok(applied.name.endsWith('original (patched).iso'), applied.name);
      assert.ok(applied.bytes.equals(modified), 'the page\'s patched file is not the modified file');
      assert.ok(applied.bytes.equals(nativeApply(originalFile, patchFile).bytes));
    });
  }

  test('the status goes from working to done, and the progress bar to its end', async () => {
    const original = file(randomBytes(5000, next)), modified = file(randomBytes(5000, next));
    await setTitle('');
    await pick(s.page, 'make-original', original);
    await pick(s.page, 'make-modified', modified);
    await s.page.evaluate(() => {
      window.states = [];
      const status = document.getElementById('make-status');
      new MutationObserver(() => window.states.push(status.dataset.state)).observe(status, { attributes: true });
    });
    assert.equal((await run(s.page, 'make')).state, 'done');
    await s.browser.download();
    assert.deepEqual(await s.page.evaluate(() => [...new Set(window.states)]), ['working', 'done']);
    assert.equal(await s.page.$eval('#make-progress', (bar) => bar.value), 1);
  });
});

// What a patch writes, read from its bytes as the test interface gives it:
// the records, the bytes they write (overlaps counted each time), and the
// lowest and the highest offset written (the result's length is Fitpatch's).
function patchSummary(patch) {
  let records = 0, bytes = 0, first = Infinity, last = -1;
  for (let at = 56; patch.length - at >= 4; records++) {
    const count = patch[at + 4];
    const written = count === 0 ? patch[at + 6] : count;
    if (written > 0) {
      first = Math.min(first, patch.readInt32LE(at));
      last = Math.max(last, patch.readInt32LE(at) + written - 1);
    }
    bytes += written;
    at += count === 0 ? 7 : 5 + count;
  }
  return { records: String(records), bytes: String(bytes),
    ...(last >= 0 ? { first: String(first), last: String(last) } : {}) };
}

const MiB = 1 << 20;
// Patches for what the maker never writes.
const HAND_BUILT = [
  { name: 'a later record wins where two overlap', length: 100,
    records: [change(10, [1, 2, 3, 4]), change(12, [9]), fill(11, 7, 2)] },
  { name: 'records in any order', length: 1000, records: [change(900, [1]), change(5, [2, 2]), change(400, [3])] },
  { name: 'a record past the end grows the file, with zeros in the gap', length: 10,
    records: [change(20, [5, 6]), change(8, [1, 1, 1, 1])] },
  { name: 'fill records, one repeating nothing', length: 64, records: [fill(32, 0xff, 5), fill(3, 0xaa, 0), fill(60, 1, 9)] },
  { name: 'one to three bytes after the last record are ignored', length: 50, records: [change(1, [4]), Buffer.from([1, 2, 3])] },
  { name: 'a header alone', length: 50, records: [] },
  { name: 'a patch that ends inside its header', length: 50, cut: 30 },
  { name: 'a signature alone', length: 50, cut: 5 },
  { name: 'records across the page\'s 1 MiB windows, out of order', length: 3 * MiB,
    records: [change(2 * MiB + 5, [1, 2]), change(MiB - 2, [7, 7, 7, 7]), change(3, [8]), change(MiB - 1, [9]),
      fill(3 * MiB - 3, 4, 200), change(2 * MiB, [6])] },
  // The page puts the patched file together a few hundred pieces at a
  // time; then a record MiBs past the end.
  { name: 'more pieces than the page puts together at once, and a record far past the end', length: 700 * 9000,
    records: [...Array.from({ length: 700 }, (_, i) => change(i * 9000 + 5, [i & 255, 1])),
      change(700 * 9000 + 3 * MiB + 5, [7])] },
  // Close records, which the page joins with the original's bytes between
  // them, in more windows than it reads ahead for at once.
  { name: 'close records in many windows, the original read between them', length: 20 * MiB + 7,
    records: Array.from({ length: 21 }, (_, i) => [change(i * MiB + 100, [i, 1]), change(i * MiB + 300, [2]),
      change(i * MiB + 400000, [3])]).flat() },
];

describe('applying hand-built patches like Fitpatch, and what the page says they do', () => {
  for (const { name, length, records = [], cut } of HAND_BUILT) {
    test(name, everyEngine, async () => {
      const original = file(randomBytes(length, random(length)), 'image.bin');
      let patch = Buffer.concat([header('Hand made'), ...records]);
      if (cut !== undefined) patch = patch.subarray(0, cut);
      const patchFile = file(patch, 'hand.zrk');
      const native = nativeApply(original, patchFile);
      assert.equal(native.status, 0);
      const applied = await pageApply(original, patchFile, undefined, ['apply-confirm']);
      assert.equal(applied.state, 'done', applied.text);
      assert.ok(applied.bytes.equals(native.bytes), 'the page\'s patched file is not Fitpatch\'s');
      const summary = await s.page.$eval('#apply-summary', (box) => ({
        ...box.dataset, hidden: box.hidden, warned: box.querySelector('.warning') !== null }));
      assert.deepEqual(summary, { ...patchSummary(patch), length: String(native.bytes.length), hidden: false,
        warned: native.bytes.length > length });
    });
  }

  test('the description shows as the console shows it, trailing spaces and all', async () => {
    const original = file(Buffer.alloc(10));
    const applied = await pageApply(original, file(Buffer.concat([header('Demo'), change(0, [1])])));
    assert.equal(applied.text.split('\n')[0], `Patch Description : Demo${' '.repeat(46)}`);
    const zero = Buffer.concat([header('Cut'), change(0, [1])]);
    zero[9] = 0;  // a zero byte ends the description
    assert.equal((await pageApply(original, file(zero))).text.split('\n')[0], 'Patch Description : Cut');
  });
});

// From disk the patched file is a Blob whose stretches move to the browser's
// IndexedDB once they hold enough memory; the page's workers are told a
// limit of a few KiB here, so that small files move many stretches, of
// every kind of part: slices of the original, written runs, runs joined with
// the original's bytes between them, and zeros past the original's end.
// Served, the page stages the patched file in the origin's private file
// system where the engine lets it, and moves stretches where not (WebKit):
// there only the result is checked.
for (const origin of ['from disk', 'served']) {
  describe(`a patched file moved to disk stretch by stretch, ${origin}`, () => {
    let server, target;
    before(async () => {
      if (origin === 'served') {
        server = await serve();
        target = await openPage(s.browser, server.url);
      } else target = s.page;
      await target.evaluate((spillBytes) => {
        const post = Worker.prototype.postMessage;
        window.postUnlimited = () => { Worker.prototype.postMessage = post; };
        Worker.prototype.postMessage = function (message, ...rest) {
          return post.call(this, message?.job === 'apply' ? { ...message, spillBytes } : message, ...rest);
        };
      }, 3000);
    });
    after(async () => {
      if (origin === 'served') {
        await target?.close();
        server?.close();
      } else await target?.evaluate(() => window.postUnlimited());
    });

    const stored = () => target.evaluate(() => new Promise((resolve, reject) => {
      const opening = indexedDB.open('patched-file');
      opening.onerror = () => reject(opening.error);
      opening.onsuccess = () => {
        const counting = opening.result.transaction('stretches').objectStore('stretches').count();
        counting.onsuccess = () => { opening.result.close(); resolve(counting.result); };
      };
    }));

    test(`is Fitpatch's, job after job${origin === 'served' ? ', served' : ', what an earlier job moved cleared'}`,
      everyEngine, async () => {
        const length = 2 * MiB + 333;
        const original = file(randomBytes(length, random(7)), 'image.bin');
        const next = random(8);
        const records = [];
        for (let at = 17; at < length; at += 1 + Math.floor(next() * 12000))
          records.push(next() < 0.2 ? fill(at, at & 255, 1 + Math.floor(next() * 255))
            : change(at, Array.from({ length: 1 + Math.floor(next() * 200) }, () => Math.floor(next() * 256))));
        records.push(change(length + 50000, [1, 2, 3]));
        const patches = [records, records.slice(0, records.length >> 1)].map((list, index) =>
          file(Buffer.concat([header('Moved'), ...list]), `moved-${index}.zrk`));
        // Only where the page keeps the patched file in IndexedDB (from disk
        // in Chromium: Firefox stages it, WebKit keeps it in memory) are
        // stretches counted.
        await target.waitForFunction(() => document.documentElement.dataset.storage !== undefined, { polling: 50 });
        const moves = await target.evaluate(() => document.documentElement.dataset.storage) === 'indexeddb';
        if (s.browser.engine === 'chromium' && origin === 'from disk') assert.ok(moves, 'Chromium from disk kept no stretch in IndexedDB');
        const counts = [];
        for (const patch of patches) {
          const applied = await pageApply(original, patch, target, ['apply-confirm']);
          assert.equal(applied.state, 'done', applied.text);
          assert.ok(applied.bytes.equals(nativeApply(original, patch).bytes), 'the page\'s patched file is not Fitpatch\'s');
          if (origin === 'from disk' && moves) counts.push(await stored());
        }
        // The second job, half as long, stored only its own stretches.
        if (origin === 'from disk' && moves)
          assert.ok(counts[0] > 20 && counts[1] > 5 && counts[1] < counts[0], `stretches stored: ${counts}`);
      });
  });
}

describe('refusals', () => {
  const good = change(0, [1, 2]);
  const applyCases = [
    { name: 'an empty file', patch: Buffer.alloc(0), reason: /is not a patch/ },
    { name: 'four bytes of the signature', patch: Buffer.from('ZRK1'), reason: /is not a patch/ },
    { name: 'another signature', patch: Buffer.concat([Buffer.from('ZRK11'), header().subarray(5), good]), reason: /is not a patch/ },
    { name: 'a lower-case signature', patch: Buffer.concat([Buffer.from('zrk10'), header().subarray(5)]), reason: /is not a patch/ },
    { name: 'an unknown encoding method', patch: (() => { const h = header(); h[5] = 1; return Buffer.concat([h, good]); })(),
      reason: /encoding method/ },
    { name: 'a negative offset after a good record', patch: Buffer.concat([header(), good, change(-1, [3])]),
      reason: /points before the start/ },
    { name: 'a negative offset in a fill record that repeats nothing', patch: Buffer.concat([header(), fill(-5, 1, 0)]),
      reason: /points before the start/ },
    { name: 'a patch cut after an offset', patch: Buffer.concat([header(), good, offset(9)]), reason: /ends in the middle/ },
    { name: 'a patch cut inside the data', patch: Buffer.concat([header(), good, change(4, [1, 2, 3])]).subarray(0, 56 + 7 + 7),
      reason: /ends in the middle/ },
    { name: 'a fill record without its repeat count', patch: Buffer.concat([header(), offset(3), Buffer.from([0, 1])]),
      reason: /ends in the middle/ },
  ];
  for (const { name, patch, reason } of applyCases) {
    test(`apply: ${name}`, async () => {
      const original = file(randomBytes(100, random(7)));
      const patchFile = file(patch, 'bad.zrk');
      const native = nativeApply(original, patchFile);
      assert.equal(native.status, 1);
      assert.ok(native.bytes.equals(fs.readFileSync(original)), 'Fitpatch changed the file');
      const applied = await pageApply(original, patchFile);
      assert.equal(applied.state, 'failed');
      assert.match(applied.text, reason);
      assert.match(applied.text, /Nothing was written/);
      await assertNoDownload('apply');
    });
  }

  test('make: files of different lengths', async () => {
    const original = file(Buffer.alloc(10)), modified = file(Buffer.alloc(11));
    assert.equal(nativeMake(original, modified).status, 1);
    const made = await pageMake(original, modified);
    assert.equal(made.state, 'failed');
    assert.match(made.text, /different lengths \(10 bytes and 11 bytes\)/);
    await assertNoDownload('make');
  });

  test('make: no changes, identical or empty files', async () => {
    for (const bytes of [randomBytes(1000, random(3)), Buffer.alloc(0)]) {
      const original = file(bytes), modified = file(bytes);
      const console = spawnSync(forgepatch, [original, modified, path.join(s.work, 'none.zrk')], { encoding: 'utf8' });
      assert.match(console.stdout, /No Changes Found/);
      const made = await pageMake(original, modified);
      assert.equal(made.state, 'failed');
      assert.match(made.text, /No changes found/);
      await assertNoDownload('make');
    }
  });

  test('make: files longer than 2 GiB', async () => {
    const over = [sparse(2 ** 31 + 1), sparse(2 ** 31 + 1)];
    assert.equal(nativeMake(...over).status, 1);
    const made = await pageMake(...over);
    assert.equal(made.state, 'failed');
    assert.match(made.text, /longer than 2 GiB/);
    await assertNoDownload('make');
    assert.equal(await s.page.$eval('#make-original-sums', (box) => box.hidden), true);
    for (const at of over) fs.rmSync(at);
  });

  // The maker's check of the two lengths, run by itself in a worker of the
  // page, on files it need not read: without the choice of a longer modified
  // file (make-grow) and with it.
  test('make: the length check takes files of up to 2 GiB and refuses longer ones and different lengths', async () => {
    const limit = sparse(2 ** 31), over = sparse(2 ** 31 + 1), short = sparse(2 ** 31 - 1);
    const cases = [[limit, limit, false, 'Done'], [over, over, false, 'OriginalTooLong'],
      [limit, over, false, 'ModifiedTooLong'], [limit, short, false, 'LengthsDiffer'], [short, short, false, 'Done'],
      [short, limit, true, 'Done'], [limit, short, true, 'ModifiedShorter'], [short, over, true, 'ModifiedTooLong'],
      [limit, limit, true, 'Done']];
    for (const [original, modified, grow, verdict] of cases) {
      await pick(s.page, 'make-original', original);
      await pick(s.page, 'make-modified', modified);
      const answer = await s.page.evaluate((grow) => new Promise((resolve) => {
        const source = document.getElementById('worker-source').textContent;
        const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
        worker.onmessage = ({ data }) => { worker.terminate(); resolve(data.verdict); };
        worker.postMessage({ job: 'start-making', title: '', grow,
          original: document.getElementById('make-original').files[0],
          modified: document.getElementById('make-modified').files[0] });
      }), grow);
      assert.equal(answer, verdict, `${fs.statSync(original).size} and ${fs.statSync(modified).size} bytes` +
        `${grow ? ', may be longer' : ''}`);
    }
  });

  test('a job without its files says what to choose', async () => {
    await s.page.reload({ waitUntil: 'load' });
    assert.match((await run(s.page, 'make')).text, /Choose the original file first/);
    assert.match((await run(s.page, 'apply')).text, /Choose the file to patch first/);
  });
});

// --- large files ------------------------------------------------------------

async function sha256(at) {
  const hash = crypto.createHash('sha256');
  for await (const piece of fs.createReadStream(at, { highWaterMark: 4 << 20 })) hash.update(piece);
  return hash.digest('hex');
}

describe('a sparse pair of 2 GiB, the longest files a patch describes',
  chromiumOnly('the other engines apply a sparse 1.2 GiB file instead, which takes them minutes less'), () => {
  test('is made and applied like the programs, with the checksums of the tools, without reading a file whole into memory', async () => {
    const length = 2 ** 31;
    const original = sparse(length, 'large.orig'), modified = sparse(length, 'large.mod');
    const handle = fs.openSync(modified, 'r+');
    const next = random(1);
    for (let n = 0; n < 200; n++) fs.writeSync(handle, randomBytes(1 + Math.floor(next() * 40), next), 0, undefined, Math.floor(next() * (length - 40)));
    fs.writeSync(handle, Buffer.from([1]), 0, 1, length - 1);
    fs.closeSync(handle);
    const expected = Promise.all([nativeSums(original), nativeSums(modified)]);

    await setTitle('Large');
    await pick(s.page, 'make-original', original);
    await pick(s.page, 'make-modified', modified);
    // The figure at rest is taken once the page holds both files.
    await s.page.waitForFunction((size) => ['make-original', 'make-modified'].every((id) =>
      document.getElementById(id).files[0]?.size === size), { polling: 50 }, length);
    const root = s.browser.pid;
    const idle = browserMemory(root);
    const peak = samplePeak(root);
    const made = await run(s.page, 'make');
    const saved = await s.browser.download();
    assert.equal(made.state, 'done', made.text);
    const madeSums = [await pageSums('make-original-sums'), await pageSums('make-modified-sums')];
    const growth = peak() - idle;
    // Not a benchmark (bench/web is): a bound that only a job holding a
    // file's worth of data at once would cross.
    assert.ok(growth < 256, `the browser grew by ${growth.toFixed(0)} MiB while making the patch`);
    const native = nativeMake(original, modified, 'Large');
    assert.ok(fs.readFileSync(saved.path).equals(native.patch), 'the page made another patch than Forgepatch');

    await pick(s.page, 'apply-original', original);
    await pick(s.page, 'apply-patch', saved.path);
    const applied = await run(s.page, 'apply');
    assert.equal(applied.state, 'done', applied.text);
    const result = await s.browser.download();
    const appliedSums = [await pageSums('apply-original-sums'), await pageSums('apply-result-sums')];
    assert.equal(await sha256(result.path), await sha256(modified));

    const [originalSums, modifiedSums] = await expected;
    const want = { state: 'done', ...originalSums }, wantModified = { state: 'done', ...modifiedSums };
    assert.deepEqual(madeSums, [want, wantModified]);
    assert.deepEqual(appliedSums, [want, wantModified]);
    for (const at of [original, modified, saved.path, result.path]) fs.rmSync(at);
  });
});

// The same promise in every engine, on a file shorter than the longest so
// that each engine takes seconds: a sparse image of 1.2 GiB and a patch of a
// few records over it, from disk and served, the browser's memory sampled.
// Where the browser gives the page no way to its disk (WebKit under its
// driver), the page patches files of up to 1 GiB (the kept file's tests
// show the refusal past it): there the image is of 1,000 MiB.
describe('a sparse image of 1.2 GiB', () => {
  let length, server, image, patch, expected;
  before(async () => {
    await s.page.waitForFunction(() => document.documentElement.dataset.storage !== undefined, { polling: 50 });
    const inMemory = await s.page.evaluate(() => document.documentElement.dataset.storage) === 'memory';
    length = (inMemory ? 1000 : 1200) * MiB;
    server = await serve();
    image = sparse(length, 'large.img');
    const next = random(12);
    patch = file(Buffer.concat([header('Large'), ...Array.from({ length: 100 }, () =>
      change(Math.floor(next() * (length - 40)), randomBytes(1 + Math.floor(next() * 40), next))), change(length - 1, [1])]),
    'large.zrk');
    expected = await sha256(nativeApply(image, patch, true).path);
  });
  after(() => server?.close());

  for (const origin of ['from disk', 'served']) {
    test(`is patched like Fitpatch ${origin}, the browser's memory growing far less than the file`, everyEngine, async () => {
      const page = origin === 'served' ? await openPage(s.browser, server.url) : s.page;
      try {
        await pick(page, 'apply-original', image);
        await pick(page, 'apply-patch', patch);
        await page.$eval('#apply-sums-on', (box) => { box.checked = false; });
        // The figure at rest is taken once the page holds both files.
        await page.waitForFunction((size) => document.getElementById('apply-original').files[0]?.size === size &&
          document.getElementById('apply-patch').files.length === 1, { polling: 50 }, length);
        const idle = browserMemory(s.browser.pid);
        const peak = samplePeak(s.browser.pid);
        const applied = await run(page, 'apply');
        const saved = applied.state === 'done' ? await s.browser.download() : null;
        const growth = peak() - idle;
        assert.equal(applied.state, 'done', applied.text);
        assert.equal(await sha256(saved.path), expected, 'the page\'s patched file is not Fitpatch\'s');
        fs.rmSync(saved.path);
        // Not a benchmark (bench/web is): a bound that only a browser holding
        // much of the file in memory crosses.
        assert.ok(growth < 512, `the browser grew by ${growth.toFixed(0)} MiB while applying`);
      } finally {
        await page.$eval('#apply-sums-on', (box) => { box.checked = true; });
        if (page !== s.page) await page.close();
      }
    });
  }
});

// --- in place, through the File System Access API ------------------------------

describe('in place', chromiumOnly('the pickers of the File System Access API are Chromium\'s'), () => {
  let server, served;

  before(async () => {
    // The origin's private file system needs a real origin: the page is
    // served from this machine, as a static web host would serve it.
    server = await serve();
    served = await openPage(s.browser, server.url);
  });
  after(() => server?.close());

  // Copies a file into the origin's private file system, through the page's
  // file input for the original, and makes the page's file picker answer
  // with it.
  async function chooseInPicker(at) {
    await pick(served, 'apply-original', at);
    await served.evaluate(async () => {
      const chosen = document.getElementById('apply-original').files[0];
      const folder = await navigator.storage.getDirectory();
      const handle = await folder.getFileHandle('target.bin', { create: true });
      await chosen.stream().pipeTo(await handle.createWritable());
      window.showOpenFilePicker = async () => [handle];
    });
  }

  // The SHA-256 of the file in the private file system, in hex.
  const targetDigest = () => served.evaluate(async () => {
    const folder = await navigator.storage.getDirectory();
    const handle = await folder.getFileHandle('target.bin');
    const digest = await crypto.subtle.digest('SHA-256', await (await handle.getFile()).arrayBuffer());
    return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  });
  const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

  const cases = [
    { name: 'patches the chosen file', length: 100, records: [change(3, [1, 2, 3]), fill(40, 9, 4)] },
    { name: 'grows the chosen file', length: 100, records: [change(150, [5])] },
    // The page writes the file in pieces of some MiB: records on both sides
    // of a piece's border, out of order, and one past the end.
    { name: 'patches and grows a file of several writes', length: 9 * MiB + 7, records: [
      change(4 * MiB - 2, [1, 2, 3, 4]), change(5, [6]), fill(8 * MiB - 100, 3, 255), change(4 * MiB, [9]),
      change(9 * MiB + 20, [8, 8])] },
  ];
  for (const { name, length, records } of cases) {
    test(name, async () => {
      const original = randomBytes(length, random(11));
      const originalFile = file(original);
      const patchFile = file(Buffer.concat([header('In place'), ...records]), 'inplace.zrk');
      await chooseInPicker(originalFile);
      assert.equal(await served.$eval('#apply-inplace', (button) => button.hidden), false);
      await pick(served, 'apply-patch', patchFile);
      let status = await run(served, 'apply', 'apply-inplace');
      if (status.reason === 'grows') {
        assert.equal(await targetDigest(), digest(original), 'the file was written before the yes');
        status = await run(served, 'apply', 'apply-confirm');
      }
      assert.equal(status.state, 'done', status.text);
      assert.match(status.text, /written into target\.bin/);
      assert.equal(await targetDigest(), digest(nativeApply(originalFile, patchFile).bytes));
    });
  }

  test('leaves the chosen file as it was when the patch is refused', async () => {
    const original = randomBytes(100, random(12));
    await chooseInPicker(file(original));
    await pick(served, 'apply-patch', file(Buffer.concat([header(), change(1, [1]), change(-7, [2])]), 'bad.zrk'));
    const status = await run(served, 'apply', 'apply-inplace');
    assert.equal(status.state, 'failed');
    assert.equal(await targetDigest(), digest(original));
  });
});

// --- served over http(s), through the origin's private file system ----------

describe('served over http', () => {
  let server, served;

  before(async () => {
    server = await serve();
    served = await openPage(s.browser, server.url);
  });
  after(() => server?.close());

  const stagedFiles = () => served.evaluate(async () => {
    const names = [];
    for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
    return names.filter((name) => name.startsWith('patched-'));
  });

  // Served, the page stages the patched file in the origin's private file
  // system, copied there by several workers side by side.
  for (const { name, length, records = [], cut } of HAND_BUILT) {
    test(`applies like Fitpatch: ${name}`, everyEngine, async () => {
      const original = file(randomBytes(length, random(length + 1)), 'image.bin');
      let patch = Buffer.concat([header('Served'), ...records]);
      if (cut !== undefined) patch = patch.subarray(0, cut);
      const patchFile = file(patch, 'hand.zrk');
      const applied = await pageApply(original, patchFile, served, ['apply-confirm']);
      assert.equal(applied.state, 'done', applied.text);
      assert.ok(applied.bytes.equals(nativeApply(original, patchFile).bytes), 'the page\'s patched file is not Fitpatch\'s');
      // Chromium alone gives the private file system's copiers what they need.
      if (s.browser.engine === 'chromium') assert.equal((await stagedFiles()).length, 1, 'the patched file was not staged');
    });
  }

  test('removes the staged file at the next job and when the page opens again',
    chromiumOnly('the private file system\'s copiers stage the patched file in Chromium alone'), async () => {
    const original = file(randomBytes(1000, random(4)));
    await pageApply(original, file(Buffer.concat([header(), change(1, [2])])), served);
    const [first] = await stagedFiles();
    await pageApply(original, file(Buffer.concat([header(), change(2, [3])])), served);
    const now = await stagedFiles();
    assert.equal(now.length, 1);
    assert.notEqual(now[0], first);
    await served.reload({ waitUntil: 'load' });
    await served.waitForFunction(async () => {
      for await (const name of (await navigator.storage.getDirectory()).keys()) if (name.startsWith('patched-')) return false;
      return true;
    }, { polling: 50 });
  });
});

// --- the page itself ------------------------------------------------------------

describe('the page', chromiumOnly('it watches the page\'s requests through puppeteer, which WebKit\'s driver has not'), () => {
  test('is one file that asks nothing of any host and shows no script error', async () => {
    const fresh = await s.browser.browser.newPage();
    const requests = [], errors = [];
    fresh.on('request', (request) => requests.push(request.url()));
    fresh.on('pageerror', (error) => errors.push(error.message));
    await fresh.goto(`file://${pageFile}`, { waitUntil: 'load' });
    await pick(fresh, 'make-original', file(Buffer.from('abc')));
    await pick(fresh, 'make-modified', file(Buffer.from('abd')));
    assert.equal((await run(fresh, 'make')).state, 'done');
    await s.browser.download();
    assert.deepEqual(requests.filter((url) => !/^(file|blob|data):/.test(url)), []);
    assert.deepEqual(errors, []);
    assert.deepEqual(s.page.errors, []);
    await fresh.close();
  });
});
