// SPDX-License-Identifier: MIT
// The browser page's benchmark, in headless Chromium, each figure held
// against a reference page of the benchmark's own (reference.html: what the
// browser does at best with the same files) measured in the same run:
//   - making a patch of a 1 GiB sparse pair, checksums off, against the
//     fastest way the reference reads both files (two, three or four readers
//     side by side) within 64 MiB;
//   - the three checksums of a 2 GiB file against reading that file once;
//   - checking a 2 GiB file against an expected checksum before applying,
//     for each kind, against reading that file once;
//   - making a patch page with a 64 MiB patch for a 2 GiB original, and
//     applying it from disk, with its peak memory;
//   - applying a 21,572-record patch to a 2 GiB image until the patched file
//     is saved: served over http (the page stages it in the origin's private
//     file system) against saving the original unchanged, the floor; from
//     disk against a Blob of Blobs of 1,000 parts built on one thread;
//   - the peak memory of all the browser's processes above the idle page,
//     checksums on, for making a patch of the 2 GiB pair and for both ways of
//     applying, each in a fresh browser, beside the reference reading the
//     pair;
//   - applying patches to sparse images of 1.2 GiB and 600 MiB in each engine
//     (Chromium, Firefox ESR, WebKit), from disk and served: the time to
//     done, to the file saved, and the peak memory of the first job in a
//     fresh browser;
//   - applying a 200 MiB patch, plain and compressed with gzip, in each
//     engine, from disk and served: the time to done and the peak memory.
// The native programs on the same files are shown beside, for scale.
// Prints a Markdown table and writes it to docs/benchmarks-web.md.
//
//   node bench/web/bench.mjs [--runs N] [--keep] [--only GROUP,...]
//
// The files (about 4 GiB, and 6 GiB more for a while) go to the system's
// temporary folder, or to WEB_BENCH_DATA, and are removed at the end unless
// --keep is given.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ENGINES, fitpatch, forgepatch, launch, openPage, pick, repo, serve } from '../../tests/web/browser.mjs';
import { makePairs, makeSparsePair } from './data.mjs';
import { browserMemory, samplePeak } from './memory.mjs';

const runsAt = process.argv.indexOf('--runs');
const RUNS = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 3;
const KEEP = process.argv.includes('--keep');
// --only GROUP[,GROUP] (make, sums, check, apply, kit, memory, engines, gzip)
// runs those alone and prints their figures without writing the table
// (engines and gzip write their own sections of it).
const onlyAt = process.argv.indexOf('--only');
const ONLY = onlyAt > 0 ? process.argv[onlyAt + 1].split(',') : null;
const wanted = (group) => ONLY === null || ONLY.includes(group);
const dataDir = process.env.WEB_BENCH_DATA || path.join(os.tmpdir(), 'forgepatch-web-bench');
const scratch = path.join(dataDir, 'scratch');
const referenceFile = path.join(path.dirname(fileURLToPath(import.meta.url)), 'reference.html');
const GiB = 2 ** 30;
const MEMORY_GOAL = 64;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const seconds = (ms) => (ms / 1000).toFixed(2);
const log = (text) => console.error(text);

function timeNative(command, args) {
  const start = process.hrtime.bigint();
  const result = spawnSync(command, args, { stdio: 'ignore' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed`);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// The patch's records as runs of written bytes, [offset, bytes], in order:
// the maker writes change records only, in file order, and joins none.
function runsOf(patch) {
  const bytes = fs.readFileSync(patch);
  const runs = [];
  for (let at = 56; bytes.length - at >= 5; at += 5 + bytes[at + 4]) {
    const offset = bytes.readInt32LE(at), data = [...bytes.subarray(at + 5, at + 5 + bytes[at + 4])];
    const last = runs[runs.length - 1];
    if (last && last[0] + last[1].length === offset) last[1].push(...data);
    else runs.push([offset, data]);
  }
  return runs;
}

// A fresh browser with a page open (the page from disk unless url is given)
// and the files chosen; body(session, page) runs in it.
async function withPage(url, inputs, body, engine = 'chromium') {
  const browser = await launch(scratch, engine);
  try {
    const page = await openPage(browser, url);
    for (const [id, file] of Object.entries(inputs)) await pick(page, id, file);
    await new Promise((resolve) => setTimeout(resolve, 1500));  // let the browser settle to its idle
    return await body(browser, page);
  } finally {
    await browser.close();
  }
}

// Runs measure() once to warm up and RUNS times more, sampling the memory
// above the idle browser throughout; the median time and the peak memory.
async function measured(browser, name, measure) {
  const root = browser.pid;
  const idle = browserMemory(root);
  const peak = samplePeak(root);
  const times = [];
  for (let run = 0; run <= RUNS; run++) {
    const ms = await measure();
    if (run > 0) times.push(ms);
  }
  const result = { ms: median(times), mib: peak() - idle };
  log(`${name}: ${seconds(result.ms)} s, ${result.mib.toFixed(1)} MiB`);
  return result;
}

// A patch page's patch of 50 MiB, records of 255 random bytes 8 KiB apart
// over a 2 GiB file: random, so that it stores compressed as large as it
// is, near the 64 MiB a patch page holds stored.
const KIT_PATCH = 50 << 20;
function largePatch(length) {
  const count = Math.floor((length - 56) / 260);
  const bytes = Buffer.alloc(56 + count * 260);
  bytes.write('ZRK10', 0, 'latin1');
  bytes[5] = 0;
  bytes.fill(' ', 6, 56);
  bytes.write('A patch page of a 50 MiB patch', 6, 'latin1');
  const payload = crypto.randomBytes(count * 255);
  for (let i = 0; i < count; i++) {
    bytes.writeInt32LE(i * 8192, 56 + i * 260);
    bytes[56 + i * 260 + 4] = 255;
    payload.copy(bytes, 56 + i * 260 + 5, i * 255, (i + 1) * 255);
  }
  return bytes;
}

// A pair as patch authors have them: an image of real files (the system's
// Perl modules, as one uncompressed archive with fixed dates and owners)
// and the same image with a tenth of its files changed in their text, each
// keeping its length, as a translation does. Files of the scratch folder.
function realPair() {
  const at = (name) => path.join(scratch, name);
  fs.rmSync(at('real'), { recursive: true, force: true });
  fs.cpSync('/usr/share/perl5', at('real'), { recursive: true, dereference: true });
  const pack = (name) => {
    const made = spawnSync('tar', ['--sort=name', '--mtime=@0', '--owner=0', '--group=0', '--numeric-owner',
      '-cf', at(name), '-C', at('real'), '.']);
    if (made.status !== 0) throw new Error(`tar: ${made.stderr}`);
  };
  pack('real.orig');
  const files = spawnSync('find', [at('real'), '-type', 'f', '-name', '*.pm'], { encoding: 'utf8' }).stdout
    .split('\n').filter(Boolean).sort();
  files.forEach((file, index) => {
    if (index % 10 !== 0) return;
    const text = fs.readFileSync(file, 'latin1');
    fs.writeFileSync(file, text.replace(/\b(the|and|file|return)\b/g, (word) => word.toUpperCase()), 'latin1');
  });
  pack('real.mod');
  fs.rmSync(at('real'), { recursive: true, force: true });
  return { original: at('real.orig'), modified: at('real.mod') };
}

// Clicks the job's button and resolves when its status says it ended as
// expected (done, or stopped before writing): the time from the click,
// measured in the page.
async function pageJob(page, job, expected = 'done') {
  const { ms, state, text } = await page.evaluate((name) => new Promise((resolve) => {
    const status = document.getElementById(`${name}-status`);
    const begun = performance.now();
    new MutationObserver(() => {
      if (status.dataset.state !== 'working')
        resolve({ ms: performance.now() - begun, state: status.dataset.state, text: status.textContent });
    }).observe(status, { attributes: true });
    document.getElementById(`${name}-run`).click();
  }), job);
  if (state !== expected) throw new Error(`the page's ${job} job ended ${state}: ${text}`);
  return ms;
}

// The time until the browser has saved what started, and the saved file's
// path (removed unless kept).
async function untilSaved(browser, start, keep = false) {
  const saved = await browser.download();
  const ms = saved.at - start;
  if (!keep) fs.rmSync(saved.path);
  return { ms, path: saved.path };
}

const setSums = (page, on) => page.evaluate((checked) => {
  for (const box of document.querySelectorAll('#apply-sums-on, #make-sums-on')) box.checked = checked;
}, on);
// Waits until every checksum box that the last jobs started is done.
const sumsDone = (page) => page.waitForFunction(() => [...document.querySelectorAll('.sums')]
  .every((box) => box.hidden || box.dataset.state === 'done'), { timeout: 0, polling: 50 });

async function main() {
  fs.mkdirSync(scratch, { recursive: true });
  // The 2 GiB pair and the 1 GiB sparse pair, unless only the engines run,
  // which make their own file.
  const paired = ['make', 'sums', 'check', 'apply', 'kit', 'memory'].some(wanted);
  const big = paired ? makePairs(dataDir, [2 * GiB])['2g'] : null;
  const sparse = paired ? makeSparsePair(dataDir, GiB) : null;
  const patch20k = path.join(dataDir, '2g.zrk');
  if (paired && !fs.existsSync(patch20k)) timeNative(forgepatch, ['-q', big.original, big.modified, patch20k]);
  const runs = paired ? runsOf(patch20k) : [];
  const records = paired ? countRecords(patch20k) : '';
  const nativePatch = path.join(scratch, 'native.zrk');
  const copy = path.join(scratch, 'fitpatch.copy');
  if (paired) fs.copyFileSync(big.original, copy);
  const served = await serve();
  const reference = await serve(referenceFile);
  const figures = {};
  const memory = {};
  const sizes = {};

  try {
    // --- making, 1 GiB sparse pair, checksums off ---------------------------
    let fastest = null;
    if (wanted('make')) {
    const native = [];
    for (let run = 0; run <= RUNS; run++) native.push(timeNative(forgepatch, ['-q', sparse.original, sparse.modified, nativePatch]));
    figures['make, 1 GiB sparse pair: Forgepatch'] = median(native.slice(1));
    const readers = {};
    await withPage(`file://${referenceFile}`, { first: sparse.original, second: sparse.modified }, async (browser, page) => {
      for (const lanes of [2, 3, 4])
        readers[lanes] = await measured(browser, `reference: ${lanes} readers`, () => page.evaluate((n) => readPair(n), lanes));
    });
    for (const [lanes, { ms, mib }] of Object.entries(readers)) {
      figures[`make, 1 GiB sparse pair: reference, both files read by ${lanes} readers`] = ms;
      memory[`reference: the 1 GiB sparse pair read by ${lanes} readers`] = mib;
    }
    fastest = Object.values(readers).filter(({ mib }) => mib <= MEMORY_GOAL).sort((a, b) => a.ms - b.ms)[0];
    const made = await withPage(undefined, { 'make-original': sparse.original, 'make-modified': sparse.modified }, async (browser, page) => {
      await setSums(page, false);
      return measured(browser, 'page: make, checksums off', async () => {
        const ms = await pageJob(page, 'make');
        const saved = await untilSaved(browser, Date.now(), true);
        if (!fs.readFileSync(saved.path).equals(fs.readFileSync(nativePatch))) throw new Error('the page made another patch than Forgepatch');
        fs.rmSync(saved.path);
        return ms;
      });
    });
    figures['make, 1 GiB sparse pair: page, checksums off'] = made.ms;
    memory['page: make, 1 GiB sparse pair, checksums off'] = made.mib;
    }

    // --- checksums of a 2 GiB file ----------------------------------------------
    if (wanted('sums')) {
    const readOnce = await withPage(`file://${referenceFile}`, { first: big.original }, (browser, page) =>
      measured(browser, 'reference: read once', () => page.evaluate(() => readOnce('first'))));
    figures['checksums, 2 GiB file: reference, the file read once'] = readOnce.ms;
    // The file to patch with a file that is no patch: the job is refused at
    // once and the checksums of the file to patch follow.
    const sums = await withPage(undefined, { 'apply-original': big.original, 'apply-patch': referenceFile },
      (browser, page) => measured(browser, 'page: checksums', () => page.evaluate(() => new Promise((resolve) => {
        const box = document.getElementById('apply-original-sums');
        const start = performance.now();
        document.getElementById('apply-run').click();
        const timer = setInterval(() => {
          if (box.dataset.state !== 'done') return;
          clearInterval(timer);
          resolve(performance.now() - start);
        }, 10);
      }))));
    figures['checksums, 2 GiB file: page, CRC32, MD5 and SHA-1'] = sums.ms;
    memory['page: the checksums of a 2 GiB file'] = sums.mib;
    }

    // --- applying to a 2 GiB image, until saved ---------------------------------
    if (wanted('apply')) {
    const nativeApply = [];
    for (let run = 0; run <= RUNS; run++) nativeApply.push(timeNative(fitpatch, ['-q', copy, patch20k]));
    figures[`apply, 2 GiB image, ${records} records: Fitpatch`] = median(nativeApply.slice(1));
    await withPage(`file://${referenceFile}`, { first: big.original }, async (browser, page) => {
      const floor = await measured(browser, 'reference: save unchanged', async () => {
        const start = Date.now();
        await page.evaluate(() => save('first'));
        return (await untilSaved(browser, start)).ms;
      });
      figures['apply, 2 GiB: reference, the original saved unchanged (the floor)'] = floor.ms;
      const nested = await measured(browser, 'reference: nested Blobs', async () => {
        const start = Date.now();
        await page.evaluate((parts) => nestedBlob('first', parts), runs);
        return (await untilSaved(browser, start)).ms;
      });
      figures['apply, 2 GiB: reference, a Blob of Blobs of 1,000 parts, saved'] = nested.ms;
    });
    for (const [where, url] of [['from disk', undefined], ['served over http', served.url]]) {
      const applied = await withPage(url, { 'apply-original': big.original, 'apply-patch': patch20k }, async (browser, page) => {
        await setSums(page, false);
        const done = [];
        const result = await measured(browser, `page: apply ${where}`, async () => {
          const start = Date.now();
          done.push(await pageJob(page, 'apply'));
          return (await untilSaved(browser, start)).ms;
        });
        return { ...result, done: median(done.slice(1)) };
      });
      figures[`apply, 2 GiB: page ${where}, to the download`] = applied.done;
      figures[`apply, 2 GiB: page ${where}, to the file saved`] = applied.ms;
    }
    }

    // --- checking a 2 GiB file before applying, per kind -----------------------
    if (wanted('check')) {
    const readOnce = await withPage(`file://${referenceFile}`, { first: big.original }, (browser, page) =>
      measured(browser, 'reference: read once', () => page.evaluate(() => readOnce('first'))));
    figures['check before applying, 2 GiB file: reference, the file read once'] = readOnce.ms;
    // An expected checksum that is not the file's: the job stops once the
    // file is checked, before anything is written.
    for (const [kind, wrong] of [['CRC32', '00000000'], ['MD5', '0'.repeat(32)], ['SHA-1', '0'.repeat(40)]]) {
      const checked = await withPage(undefined, { 'apply-original': big.original, 'apply-patch': patch20k },
        async (browser, page) => {
          await setSums(page, false);
          await page.$eval('#apply-expected', (field, value) => { field.value = value; }, wrong);
          return measured(browser, `page: check, ${kind}`, () => pageJob(page, 'apply', 'stopped'));
        });
      figures[`check before applying, 2 GiB file: page, ${kind}, to the stop`] = checked.ms;
    }
    }

    // --- a patch page with a 50 MiB patch, stored compressed, applied from disk -
    if (wanted('kit')) {
    const kitPatch = path.join(scratch, 'kit-50m.zrk');
    fs.writeFileSync(kitPatch, largePatch(KIT_PATCH));
    const kitAt = await withPage(undefined, { 'kit-patch': kitPatch, 'kit-original': big.original },
      async (browser, page) => {
        const start = Date.now();
        await pageJob(page, 'kit');
        const saved = await untilSaved(browser, start, true);
        figures['patch page, 50 MiB patch, 2 GiB original: made on the third card, saved'] = saved.ms;
        const at = path.join(scratch, 'kit-50m.html');
        fs.renameSync(saved.path, at);
        return at;
      });
    sizes['patch page of the 50 MiB patch (random bytes): the patch'] = fs.statSync(kitPatch).size;
    sizes['patch page of the 50 MiB patch (random bytes): the patch page'] = fs.statSync(kitAt).size;
    memory['page: a patch page with a 50 MiB patch, applied to a 2 GiB image from disk'] = await withPage(
      `file://${kitAt}`, {}, async (browser, page) => {
        await page.waitForFunction(() => document.getElementById('kit-status').dataset.state === 'idle',
          { timeout: 0, polling: 100 });
        await pick(page, 'kit-target', big.original);
        const root = browser.pid;
        const idle = browserMemory(root);
        const peak = samplePeak(root);
        const start = Date.now();
        const ms = await pageJob(page, 'kit', 'done');
        figures['patch page, 50 MiB patch: applied to a 2 GiB image, checked before and after'] = ms;
        await untilSaved(browser, start);
        const mib = peak() - idle;
        log(`patch page: ${seconds(ms)} s, ${mib.toFixed(1)} MiB`);
        return mib;
      });
    // Opening: from asking for the page to its stored patch checked.
    {
      const browser = await launch(scratch);
      try {
        const start = Date.now();
        const page = await openPage(browser, `file://${kitAt}`);
        await page.waitForFunction(() => document.getElementById('kit-status').dataset.state === 'idle',
          { timeout: 0, polling: 20 });
        figures['patch page, 50 MiB patch: opened from disk, to its patch checked'] = Date.now() - start;
      } finally {
        await browser.close();
      }
    }

    // A real pair: the patch plain, stored, and the patch page's size.
    const real = realPair();
    const realPatch = path.join(scratch, 'real.zrk');
    const made = spawnSync(forgepatch, ['-q', real.original, real.modified, realPatch]);
    if (made.status !== 0) throw new Error(`Forgepatch: ${made.stderr}`);
    await withPage(undefined, { 'kit-patch': realPatch, 'kit-original': real.original }, async (browser, page) => {
      await pageJob(page, 'kit');
      const text = await page.$eval('#kit-status', (status) => status.textContent);
      const saved = await untilSaved(browser, Date.now(), true);
      const stored = Number(/stored in ([\d,]+) bytes/.exec(text)[1].replace(/,/g, ''));
      sizes['real pair, an archive of real files: the original'] = fs.statSync(real.original).size;
      sizes['real pair: the patch'] = fs.statSync(realPatch).size;
      sizes['real pair: the patch stored compressed in the page'] = stored;
      sizes['real pair: the patch page'] = fs.statSync(saved.path).size;
      sizes['real pair: the page with the patch in base64 uncompressed, as the page was (computed)'] =
        fs.statSync(saved.path).size - Math.ceil(stored / 3) * 4 + Math.ceil(fs.statSync(realPatch).size / 3) * 4;
      fs.rmSync(saved.path);
    });
    for (const [name, count] of Object.entries(sizes)) log(`${name}: ${count.toLocaleString('en')} bytes`);
    }

    // --- memory with the checksums on, each in a fresh browser ----------------
    if (wanted('memory')) {
    const once = async (url, inputs, job, sumsOn = true) => withPage(url, inputs, async (browser, page) => {
      await setSums(page, sumsOn);
      const root = browser.pid;
      const idle = browserMemory(root);
      const peak = samplePeak(root);
      const start = Date.now();
      await pageJob(page, job);
      await untilSaved(browser, start);
      await sumsDone(page);
      return peak() - idle;
    });
    memory['reference: the 2 GiB pair read by 2 readers'] = await withPage(`file://${referenceFile}`,
      { first: big.original, second: big.modified }, async (browser, page) => {
        const root = browser.pid;
        const idle = browserMemory(root);
        const peak = samplePeak(root);
        await page.evaluate(() => readPair(2));
        return peak() - idle;
      });
    memory['page: make, 2 GiB pair, checksums on'] = await once(undefined,
      { 'make-original': big.original, 'make-modified': big.modified }, 'make');
    memory['page: apply, 2 GiB image, from disk, checksums on'] = await once(undefined,
      { 'apply-original': big.original, 'apply-patch': patch20k }, 'apply');
    memory['page: apply, 2 GiB image, served over http, checksums on'] = await once(served.url,
      { 'apply-original': big.original, 'apply-patch': patch20k }, 'apply');
    memory['page: apply, 2 GiB image, served over http, checksums off'] = await once(served.url,
      { 'apply-original': big.original, 'apply-patch': patch20k }, 'apply', false);
    }

    // --- every engine, a sparse 1.2 GiB image, from disk and served ----------
    let engines = null;
    if (wanted('engines')) engines = await inEveryEngine(served.url);
    // --- every engine, a patch of 200 MiB, plain and compressed with gzip ----
    let compressed = null;
    if (wanted('gzip')) compressed = await compressedInEveryEngine(served.url);

    if (ONLY === null) writeTable({ figures, memory, sizes, fastest, records });
    else console.log(figures, memory);
    if (engines) writeEngines(engines);
    if (compressed) writeCompressed(compressed);
  } finally {
    served.close();
    reference.close();
    fs.rmSync(KEEP ? scratch : dataDir, { recursive: true, force: true });
  }
}

// The same jobs in each engine and from each origin, each in a fresh
// browser: its first job gives the peak memory above the idle page (a job's
// memory may stay until the next one), the times are the medians of RUNS
// more. A job that fails is reported with what its status says. The files:
// a sparse 1.2 GiB image with a patch of 100 records of 40 bytes, the same
// at 1,000 MiB (the most a browser that gives the page no way to its disk is
// asked to patch), and a sparse 600 MiB image with a patch writing 40 MiB in
// records of 255 bytes spread evenly over it.
const ENGINE_CASES = [
  { name: '1.2 GiB sparse, 100 records', length: 1200 * 2 ** 20, count: 100, size: 40 },
  { name: '1,000 MiB sparse, 100 records', length: 1000 * 2 ** 20, count: 100, size: 40 },
  { name: '600 MiB sparse, 40 MiB written', length: 600 * 2 ** 20, count: 40 * 2 ** 20 / 255 | 0, size: 255, spread: true },
];

function writeEngineCase({ length, count, size, spread }, image, patch) {
  const every = Math.floor((length - size) / count);
  fs.closeSync(fs.openSync(image, 'w'));
  fs.truncateSync(image, length);
  const head = Buffer.alloc(56, ' ');
  head.write('ZRK10', 0, 'latin1');
  head[5] = 0;
  const bytes = Buffer.alloc(56 + count * (5 + size), 0x5a);
  head.copy(bytes);
  for (let n = 0; n < count; n++) {
    const at = 56 + n * (5 + size);
    bytes.writeInt32LE(spread ? n * every : Math.floor(((n * 2654435761) % 2 ** 32) / 2 ** 32 * (length - size)), at);
    bytes[at + 4] = size;
    bytes.fill(n & 255, at + 5, at + 5 + size);
  }
  fs.writeFileSync(patch, bytes);
}

async function inEveryEngine(servedUrl) {
  const rows = [];
  for (const job of ENGINE_CASES) {
    const image = path.join(scratch, 'engines.img'), patch = path.join(scratch, 'engines.zrk');
    writeEngineCase(job, image, patch);
    for (const engine of ENGINES) {
      for (const [where, url] of [['from disk', undefined], ['served', servedUrl]]) {
        const row = { job: job.name, engine, where };
        try {
          await withPage(url, { 'apply-original': image, 'apply-patch': patch }, async (browser, page) => {
            row.version = browser.version;
            await setSums(page, false);
            const idle = browserMemory(browser.pid);
            const peak = samplePeak(browser.pid);
            const done = [], saved = [];
            for (let run = 0; run <= RUNS; run++) {
              const start = Date.now();
              done.push(await pageJob(page, 'apply'));
              saved.push((await untilSaved(browser, start)).ms);
              if (run === 0) row.mib = peak() - idle;
            }
            row.done = median(done.slice(1));
            row.saved = median(saved.slice(1));
          }, engine);
          log(`${job.name}, ${engine}, ${where}: ${seconds(row.done)} s to done, ${seconds(row.saved)} s to saved, ${row.mib.toFixed(0)} MiB`);
        } catch (error) {
          row.failed = error.message.split('\n')[0];
          log(`${job.name}, ${engine}, ${where}: ${row.failed}`);
        }
        rows.push(row);
      }
    }
    fs.rmSync(image);
  }
  return rows;
}

// Writes the engines' section of docs/benchmarks-web.md, in place of the
// one there.
function writeEngines(rows) {
  writeSection('## The page in every engine', [
    'Made by `node bench/web/bench.mjs --only engines`: patches applied to sparse images, checksums off: 100 ' +
      'records of 40 bytes over 1.2 GiB and over 1,000 MiB, and 40 MiB written in records of 255 bytes spread evenly ' +
      'over 600 MiB. ' +
      `Times are ${RUNS === 1 ? 'of one run' : `medians of ${RUNS} runs`} after the first, from the click; the memory is the peak of the first job ` +
      'in a fresh browser, all its processes (their proportional set size) above the idle page. Chromium and ' +
      'Firefox ESR are headless; WebKit is WebKitGTK\'s MiniBrowser under its WebDriver, on a virtual display. ' +
      'A failed job shows its status.',
    '',
    '| job | engine | origin | to done, s | to the file saved, s | peak memory, MiB |',
    '|---|---|---|---:|---:|---:|',
    ...rows.map((row) => (row.failed
      ? `| ${row.job} | ${row.version ?? row.engine} | ${row.where} | fails: ${row.failed.replace(/\|/g, '/')} | | |`
      : `| ${row.job} | ${row.version} | ${row.where} | ${seconds(row.done)} | ${seconds(row.saved)} | ${row.mib.toFixed(0)} |`)),
  ]);
}

// A patch of 200 MiB for a 64 MiB image (sparse), its 806,596 records of
// 255 bytes going round the image three times, the later ones winning, so
// that the patch, not the patched file, is what the browser holds; its
// bytes lines of text that differ from record to record, as a
// translation's would, which gzip makes some 40 times smaller. Applied
// plain and as the system's gzip compressed it (NAME.zrk.gz), in each
// engine and from each origin, each in a fresh browser: the first job's
// peak memory, the median time of RUNS more.
const COMPRESSED_IMAGE = 64 << 20;
const COMPRESSED_PATCH = 200 << 20;

function writeCompressedCase(image, patch) {
  fs.closeSync(fs.openSync(image, 'w'));
  fs.truncateSync(image, COMPRESSED_IMAGE);
  const size = 255, count = Math.floor((COMPRESSED_PATCH - 56) / (5 + size));
  const bytes = Buffer.alloc(56 + count * (5 + size), ' ');
  bytes.write('ZRK10', 0, 'latin1');
  bytes[5] = 0;
  const text = Buffer.from('The hero says: "We leave at dawn, before the bridge falls." Line ');
  const step = Math.floor(COMPRESSED_IMAGE * 3 / count);
  for (let n = 0; n < count; n++) {
    const at = 56 + n * (5 + size);
    bytes.writeInt32LE((n * step) % (COMPRESSED_IMAGE - size), at);
    bytes[at + 4] = size;
    for (let i = 0; i < size; i += text.length) text.copy(bytes, at + 5 + i, 0, Math.min(text.length, size - i));
    bytes.write(String(n), at + 5 + size - 8, 'latin1');
  }
  fs.writeFileSync(patch, bytes);
  const zipped = spawnSync('gzip', ['-k', '-f', patch]);
  if (zipped.status !== 0) throw new Error(`gzip failed: ${zipped.stderr}`);
  return `${patch}.gz`;
}

async function compressedInEveryEngine(servedUrl) {
  const image = path.join(scratch, 'compressed.img'), plain = path.join(scratch, 'compressed.zrk');
  const zipped = writeCompressedCase(image, plain);
  const rows = [];
  for (const engine of ENGINES) {
    for (const [where, url] of [['from disk', undefined], ['served', servedUrl]]) {
      for (const [kind, patch] of [['plain', plain], ['.zrk.gz', zipped]]) {
        const row = { kind, engine, where, size: fs.statSync(patch).size };
        try {
          await withPage(url, { 'apply-original': image, 'apply-patch': patch }, async (browser, page) => {
            row.version = browser.version;
            row.storage = await page.evaluate(() => document.documentElement.dataset.storage);
            await setSums(page, false);
            const idle = browserMemory(browser.pid);
            const peak = samplePeak(browser.pid);
            const done = [];
            for (let run = 0; run <= RUNS; run++) {
              const start = Date.now();
              done.push(await pageJob(page, 'apply'));
              await untilSaved(browser, start);
              if (run === 0) row.mib = peak() - idle;
            }
            row.done = median(done.slice(1));
          }, engine);
          log(`${kind}, ${engine}, ${where}: ${seconds(row.done)} s to done, ${row.mib.toFixed(0)} MiB`);
        } catch (error) {
          row.failed = error.message.split('\n')[0];
          log(`${kind}, ${engine}, ${where}: ${row.failed}`);
        }
        rows.push(row);
      }
    }
  }
  fs.rmSync(image);
  return rows;
}

// Writes the compressed patch's section of docs/benchmarks-web.md, in
// place of the one there.
function writeCompressed(rows) {
  const mib = (count) => (count / 2 ** 20).toFixed(1);
  writeSection('## A compressed patch in every engine', [
    'Made by `node bench/web/bench.mjs --only gzip`: a patch of 200 MiB (806,596 records of 255 bytes of text, ' +
      'going round a sparse 64 MiB image three times) applied plain and as `gzip -k` compressed it, checksums off. ' +
      `Times are ${RUNS === 1 ? 'of one run' : `medians of ${RUNS} runs`} after the first, from the click to done; the memory is the peak of the ` +
      'first job in a fresh browser, all its processes above the idle page. "Kept in" is where the page keeps ' +
      'the patched file, and the decompressed patch with it (the page\'s data-storage).',
    '',
    '| patch | MiB | engine | origin | kept in | to done, s | peak memory, MiB |',
    '|---|---:|---|---|---|---:|---:|',
    ...rows.map((row) => (row.failed
      ? `| ${row.kind} | ${mib(row.size)} | ${row.version ?? row.engine} | ${row.where} | | fails: ${row.failed.replace(/\|/g, '/')} | |`
      : `| ${row.kind} | ${mib(row.size)} | ${row.version} | ${row.where} | ${row.storage} | ${seconds(row.done)} | ` +
        `${row.mib.toFixed(0)} |`)),
  ]);
}

// Writes a section of docs/benchmarks-web.md, its heading the first line,
// in place of the one of that heading there, or at the end.
function writeSection(heading, body) {
  const section = `${[heading, '', ...body].join('\n')}\n`;
  process.stdout.write(section);
  const doc = path.join(repo, 'docs/benchmarks-web.md');
  const text = fs.readFileSync(doc, 'utf8');
  const at = text.indexOf(heading);
  const next = at < 0 ? -1 : text.indexOf('\n## ', at + heading.length);
  const before = at < 0 ? `${text.trimEnd()}\n\n` : text.slice(0, at);
  fs.writeFileSync(doc, before + section + (next < 0 ? '' : text.slice(next)));
}

function countRecords(patch) {
  const bytes = fs.readFileSync(patch);
  let count = 0;
  for (let at = 56; bytes.length - at >= 5; count++) at += 5 + bytes[at + 4];
  return count.toLocaleString('en');
}

function writeTable({ figures, memory, sizes, fastest, records }) {
  const f = (name) => figures[name];
  const chromium = spawnSync(process.env.CHROMIUM || 'chromium', ['--version'], { encoding: 'utf8' }).stdout.trim();
  const lines = [
    '# Benchmarks of the browser page',
    '',
    `Made by \`bash bench/web/run\`. Machine: ${os.cpus()[0].model.trim()}, ${os.cpus().length} cores; ` +
      `${chromium || 'Chromium'}, headless. Files in the page cache; times are medians of ${RUNS} runs after a ` +
      'warm-up; memory is the peak of all the browser\'s processes (their proportional set size) above the idle ' +
      'page with the files chosen.',
    '',
    'The files: a 2 GiB original of random bytes and a copy with 20,000 scattered changes of 1 to 40 bytes, whose ' +
      `patch has ${records} records; a 1 GiB sparse pair (zeros, and the same kind of changes). The reference page ` +
      '(`bench/web/reference.html`) does what the browser can do at best with the same files, in the same run: it ' +
      'reads them in workers as streams and gives every chunk back at once, saves a file unchanged, or builds a Blob ' +
      'of Blobs of 1,000 parts on one thread.',
    '',
    '| measure | median s |',
    '|---|---:|',
    ...Object.entries(figures).map(([name, ms]) => `| ${name} | ${seconds(ms)} |`),
    '',
    '| peak memory above the idle page | MiB |',
    '|---|---:|',
    ...Object.entries(memory).map(([name, mib]) => `| ${name} | ${mib.toFixed(1)} |`),
    '',
    '| size | bytes |',
    '|---|---:|',
    ...Object.entries(sizes).map(([name, count]) => `| ${name} | ${count.toLocaleString('en')} |`),
    '',
    '| goal | value | goal | met |',
    '|---|---:|---:|---|',
  ];
  const goal = (name, value, limit, unit = '') => lines.push(
    `| ${name} | ${value.toFixed(2)}${unit} | <= ${limit}${unit} | ${value <= limit ? 'yes' : '**no**'} |`);
  goal('make, 1 GiB sparse pair, checksums off: page / the fastest reference within 64 MiB',
    f('make, 1 GiB sparse pair: page, checksums off') / fastest.ms, 1.15);
  goal('checksums of a 2 GiB file: page / the reference reading it once',
    f('checksums, 2 GiB file: page, CRC32, MD5 and SHA-1') / f('checksums, 2 GiB file: reference, the file read once'), 1.5);
  goal('apply, 2 GiB, served over http: page to the file saved / the floor',
    f('apply, 2 GiB: page served over http, to the file saved') / f('apply, 2 GiB: reference, the original saved unchanged (the floor)'), 2);
  goal('apply, 2 GiB, from disk: page to the file saved / the reference Blob of Blobs',
    f('apply, 2 GiB: page from disk, to the file saved') / f('apply, 2 GiB: reference, a Blob of Blobs of 1,000 parts, saved'), 1);
  for (const [name, mib] of Object.entries(memory))
    if (name.startsWith('page:') && !name.includes('patch page')) goal(`memory, ${name.slice(6)}`, mib, MEMORY_GOAL, ' MiB');
  // A patch page applies from disk, and holds its patch besides.
  const kitMemory = memory['page: a patch page with a 50 MiB patch, applied to a 2 GiB image from disk'];
  const fromDisk = memory['page: apply, 2 GiB image, from disk, checksums on'];
  if (kitMemory !== undefined && fromDisk !== undefined)
    goal('memory, a patch page with a 50 MiB patch: above applying from disk', kitMemory - fromDisk, 64, ' MiB');
  lines.push('', ...NOTES);
  const table = `${lines.join('\n')}\n`;
  process.stdout.write(table);
  fs.writeFileSync(path.join(repo, 'docs/benchmarks-web.md'), table);
}

// What the figures come from; the same whatever the run measures.
const NOTES = [
  'The machine is shared with other work: the times move by up to 1.7x between runs minutes apart, the page\'s ' +
    'more than the reference\'s (the checksums and the apply worker are bound by the processor, the reference\'s ' +
    'reads less so). Compare figures within one run.',
  '',
  'How the page gets there:',
  '',
  '- Garbage: the browser leaves a few KiB for every piece of a stream it hands over, every message and every Blob ' +
    'slice, freed only by a full garbage collection, which a worker\'s small heap seldom asks for by itself: one read ' +
    'of a 2 GiB file left some 50 MiB behind, and the slices of the patched file some 150 MiB. The workers ask for a ' +
    'large buffer that is never written (it costs no memory, but the collector counts it) after every 32 MiB read and ' +
    'every 1,000 slices, which has the collector run then.',
  '- Making: each scanning worker reads its stretch of both files as two streams, as the reference\'s readers do, ' +
    'and ends both streams once read (a stream read to its end but not ended keeps the browser\'s buffers for it). ' +
    'Two workers: on a quiet machine, three took 0.73 to 0.82 s here and 71 to 75 MiB, four 0.58 to 0.87 s and 80 to ' +
    '90 MiB (two: 0.75 to 0.94 s, 51 to 59 MiB), each worker costing some 8 to 10 MiB: its own heap, its copy of ' +
    'the core\'s buffers, and the browser\'s buffers for its two streams and the pieces they hand over. Reading into ' +
    'a buffer of the worker\'s own through a BYOB reader saved nothing and was slower. The reference\'s readers do ' +
    'nothing with the bytes, and the page\'s make is held against the fastest of them.',
  '- Checksums: three workers in a ring, one reading the file and computing the CRC32, the others the MD5 and the ' +
    'SHA-1, with four buffers of 1 MiB going round; the MD5, the slowest of the three, sets the pace (hash-wasm\'s ' +
    'MD5 runs at some 430 MiB/s on one core here, its SHA-1 at 470 and its CRC32 at 1,570). An MD5 is computed in ' +
    'order, on one core: where the browser reads a file faster than some 650 MB/s, as here on a quiet machine, the ' +
    'checksums cannot come within 1.5 times a read.',
  '- Memory with the checksums on: the checksums of a job\'s files are computed once the job is over, one file ' +
    'after the other, each reading its file once more. Read beside the job they cost the memory of both at once ' +
    '(100 MiB for making a patch of the 2 GiB pair) and slowed the job down, for checksums that came hardly sooner.',
  '- Applying, served over http: three workers copy thirds of the original into a new file of the origin\'s private ' +
    'file system through synchronous access handles, and the records are then written into it; the browser saves it ' +
    'as one file.',
  '- Applying from disk: that storage is not available there, and the patched file is a Blob of Blobs of 1,000 ' +
    'slices of the original and written bytes, as in the reference. Saving such a Blob costs the browser far more ' +
    'than saving one file, in time and in memory of its own (some 60 MiB of the browser\'s main process for this ' +
    'patch, beside the page\'s), so the page stays above 64 MiB there. Once the parts kept in memory hold 32 MiB ' +
    'of bytes or number 60,000, those made so far are stored in the page\'s IndexedDB and read back as one Blob ' +
    'whose bytes are on disk: a patch with records every 8 KiB over the 2 GiB image, which joined nearly the whole ' +
    'image into memory (2.5 GiB), applies in about the same time and memory as this one; left as slices instead, its ' +
    '516,000 parts took 1.1 GiB and eight times as long.',
];

await main();
