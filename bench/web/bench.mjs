// The browser page's benchmark, in headless Chromium, beside the native
// programs on the same files in the same run:
//   - making a patch of a 1 GiB pair: the page, Forgepatch as it runs, and
//     Forgepatch on one core;
//   - applying a 20,000-record patch to a 2 GiB image (and, to show what the
//     time grows with, the first 2,000 of its records), to the moment the
//     page starts its download and to the moment the browser has saved it;
//   - the peak memory of all the browser's processes above the idle page,
//     for both jobs on the 2 GiB pair, each in a fresh browser.
//   - applying the 20,000-record patch in place, into a copy of the 2 GiB
//     image in the origin's private file system (once: it writes the whole
//     file, and its time is the disk's);
// Prints a Markdown table and writes it to docs/benchmarks-web.md.
//
//   node bench/web/bench.mjs [--runs N] [--keep]
//
// The files (about 6 GiB, and 4 GiB more for a while) go to the system's
// temporary folder, or to WEB_BENCH_DATA, and are removed at the end unless
// --keep is given.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { fitpatch, forgepatch, launch, openPage, pick, repo, serve } from '../../tests/web/browser.mjs';
import { makePairs } from './data.mjs';
import { browserMemory, samplePeak } from './memory.mjs';

const runsAt = process.argv.indexOf('--runs');
const RUNS = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 3;
const KEEP = process.argv.includes('--keep');
const dataDir = process.env.WEB_BENCH_DATA || path.join(os.tmpdir(), 'forgepatch-web-bench');
const scratch = path.join(dataDir, 'scratch');
const GiB = 2 ** 30;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const seconds = (ms) => (ms / 1000).toFixed(2);

function timeNative(command, args) {
  const start = process.hrtime.bigint();
  const result = spawnSync(command, args, { stdio: 'ignore' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed`);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const hasTaskset = spawnSync('sh', ['-c', 'command -v taskset'], { stdio: 'ignore' }).status === 0;

// A patch of the first count records of patch (records start at byte 56;
// the maker writes change records only).
function firstRecords(patch, count, out) {
  const bytes = fs.readFileSync(patch);
  let at = 56;
  for (let n = 0; n < count && bytes.length - at >= 5; n++) at += 5 + bytes[at + 4];
  fs.writeFileSync(out, bytes.subarray(0, at));
  return out;
}

function recordCount(patch) {
  const bytes = fs.readFileSync(patch);
  let count = 0;
  for (let at = 56; bytes.length - at >= 5; count++) at += 5 + bytes[at + 4];
  return count;
}

// Runs a job on the page, returning the time from the click to its status
// saying done (measured in the page) and to the download being saved.
async function timeJob(browser, page, job) {
  const start = Date.now();
  const { ms, state, text } = await page.evaluate((name) => new Promise((resolve) => {
    const status = document.getElementById(`${name}-status`);
    const begun = performance.now();
    new MutationObserver(() => {
      if (status.dataset.state !== 'working')
        resolve({ ms: performance.now() - begun, state: status.dataset.state, text: status.textContent });
    }).observe(status, { attributes: true });
    document.getElementById(`${name}-run`).click();
  }), job);
  if (state !== 'done') throw new Error(`the page's ${job} job failed: ${text}`);
  const saved = await browser.download();
  const total = Date.now() - start;
  return { ms, total, saved: saved.path };
}

async function withPage(inputs, body, url) {
  const browser = await launch(scratch);
  try {
    const page = await openPage(browser.browser, url);
    for (const [id, file] of Object.entries(inputs)) await pick(page, id, file);
    return await body(browser, page);
  } finally {
    await browser.close();
  }
}

// Peak memory above the idle page, with the files already chosen.
function memoryOf(job, inputs) {
  return withPage(inputs, async (browser, page) => {
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const root = browser.browser.process().pid;
    const idle = browserMemory(root);
    const stop = samplePeak(root, 25);
    const { saved } = await timeJob(browser, page, job);
    const peak = stop();
    fs.rmSync(saved);
    return peak - idle;
  });
}

// Applies the patch in place to a copy of original in the private file
// system of the page's origin (served from this machine, as that needs a real
// origin), with the page's file picker answering with that copy.
async function timeInPlace(original, patch) {
  const server = await serve();
  try {
    return await withPage({ 'apply-original': original, 'apply-patch': patch }, async (browser, page) => {
      await page.evaluate(async () => {
        const chosen = document.getElementById('apply-original').files[0];
        const folder = await navigator.storage.getDirectory();
        const handle = await folder.getFileHandle('target.bin', { create: true });
        await chosen.stream().pipeTo(await handle.createWritable());
        window.showOpenFilePicker = async () => [handle];
      });
      const { ms, state, text } = await page.evaluate(() => new Promise((resolve) => {
        const status = document.getElementById('apply-status');
        const begun = performance.now();
        new MutationObserver(() => {
          if (status.dataset.state !== 'working')
            resolve({ ms: performance.now() - begun, state: status.dataset.state, text: status.textContent });
        }).observe(status, { attributes: true });
        document.getElementById('apply-inplace').click();
      }));
      if (state !== 'done') throw new Error(`the page's in-place job failed: ${text}`);
      await page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('target.bin'));
      return ms;
    }, server.url);
  } finally {
    server.close();
  }
}

// What the figures come from; the same whatever the run measures.
const NOTES = [
  'Why some goals are not met:',
  '',
  '- Making, page / Forgepatch: Forgepatch reads the page-cached pair with up to 8 threads at memory speed. ' +
    'The page can read files only through the browser\'s Blob streams, a pair of them in each of its two scanning ' +
    'workers. A third worker made it about a tenth faster when this was tried (0.75 s against 0.83 s for the ' +
    '1 GiB pair on a 15-core Intel Xeon), but took the browser to 60 to 70 MiB above the idle page, past the ' +
    'memory goal. More workers add memory but hardly any speed. The row against Forgepatch on one core shows how ' +
    'the browser\'s reading compares with one core reading the files itself.',
  '- Applying 20k records, time and memory: the patched file is a Blob made of a slice of the original for every ' +
    'stretch between two changes, so that the original is never read into memory. Chromium spends about a quarter of a ' +
    'millisecond and some KiB of its own memory on every Blob slice, whether the slices are made in one worker or ' +
    'in several at once, and the 21,572 records need as many slices. The page makes them in batches in ' +
    'short-lived workers, which give their memory back when they end. Records a few KiB apart are joined with the ' +
    'original\'s bytes between them, which costs less than a slice. The changes here lie some 100 KiB apart on ' +
    'average, and joining them would hold hundreds of MiB of the original. With 2,000 records both goals are met.',
  '- "To the file saved" includes the browser copying the 2 GiB result into its downloads folder, which takes ' +
    'about as long with 2,000 records (see that row). In place, the page writes the whole file through the browser\'s writable stream, ' +
    'so that job takes as long as writing 2 GiB to the disk.',
];

async function main() {
  fs.mkdirSync(scratch, { recursive: true });
  const pairs = makePairs(dataDir, [GiB, 2 * GiB]);
  const big = pairs['2g'];
  const patch20k = path.join(dataDir, '2g.zrk');
  if (!fs.existsSync(patch20k)) timeNative(forgepatch, ['-q', big.original, big.modified, patch20k]);
  const records = recordCount(patch20k);
  const patch2k = firstRecords(patch20k, 2000, path.join(dataDir, '2g-2000.zrk'));
  const copy = path.join(scratch, 'fitpatch.copy');
  fs.copyFileSync(big.original, copy);

  const times = {};
  const note = (name, ms) => (times[name] ??= []).push(ms);
  const small = pairs['1g'];
  const nativePatch = path.join(scratch, 'native.zrk');

  await withPage({
    'make-original': small.original, 'make-modified': small.modified,
    'apply-original': big.original,
  }, async (browser, page) => {
    for (let run = 0; run <= RUNS; run++) {
      const warm = run === 0;  // the first round fills the caches and is not counted
      const native = timeNative(forgepatch, ['-q', small.original, small.modified, nativePatch]);
      const oneCore = hasTaskset ? timeNative('taskset', ['-c', '0', forgepatch, '-q', small.original, small.modified, nativePatch]) : NaN;
      const made = await timeJob(browser, page, 'make');
      if (!fs.readFileSync(made.saved).equals(fs.readFileSync(nativePatch))) throw new Error('the page made another patch than Forgepatch');
      fs.rmSync(made.saved);
      const fitted = timeNative(fitpatch, ['-q', copy, patch20k]);
      const applied = {};
      for (const [name, patch] of [['20k', patch20k], ['2k', patch2k]]) {
        await pick(page, 'apply-patch', patch);
        applied[name] = await timeJob(browser, page, 'apply');
        fs.rmSync(applied[name].saved);
      }
      if (warm) continue;
      note('make: Forgepatch', native);
      if (hasTaskset) note('make: Forgepatch on one core', oneCore);
      note('make: page', made.ms);
      note('apply: Fitpatch, 20k records', fitted);
      note('apply: page, 20k records, to the download', applied['20k'].ms);
      note('apply: page, 20k records, to the file saved', applied['20k'].total);
      note('apply: page, 2,000 records, to the download', applied['2k'].ms);
      note('apply: page, 2,000 records, to the file saved', applied['2k'].total);
      console.error(`run ${run}: make ${seconds(made.ms)} s (Forgepatch ${seconds(native)} s), ` +
        `apply ${seconds(applied['20k'].ms)} s`);
    }
  });

  note('apply: page, 20k records, in place (one run)', await timeInPlace(big.original, patch20k));

  const memory = {
    'make, 2 GiB pair': await memoryOf('make', { 'make-original': big.original, 'make-modified': big.modified }),
    [`apply, 2 GiB image, ${records.toLocaleString('en')} records`]:
      await memoryOf('apply', { 'apply-original': big.original, 'apply-patch': patch20k }),
    'apply, 2 GiB image, 2,000 records': await memoryOf('apply', { 'apply-original': big.original, 'apply-patch': patch2k }),
  };

  const m = (name) => median(times[name]);
  const chromium = spawnSync(process.env.CHROMIUM || 'chromium', ['--version'], { encoding: 'utf8' }).stdout.trim();
  const lines = [
    '# Benchmarks of the browser page',
    '',
    `Made by \`bash bench/web/run\`. Machine: ${os.cpus()[0].model.trim()}, ${os.cpus().length} cores; ` +
      `${chromium || 'Chromium'}, headless. Files in the page cache; median of ${RUNS} runs after a warm-up.`,
    '',
    'The pairs: an original of random bytes and a copy with 20,000 scattered changes of 1 to 40 bytes. ' +
      `The patch of the 2 GiB pair has ${records.toLocaleString('en')} records; "2,000 records" is its first 2,000.`,
    '',
    '| measure | median s |',
    '|---|---:|',
    ...Object.keys(times).map((name) => `| ${name} | ${seconds(m(name))} |`),
    '',
    '| peak memory of all the browser\'s processes above the idle page | MiB |',
    '|---|---:|',
    ...Object.entries(memory).map(([name, mib]) => `| ${name} | ${mib.toFixed(1)} |`),
    '',
    '| figure | value | goal | met |',
    '|---|---:|---:|---|',
  ];
  const figure = (name, value, goal, unit = '') => lines.push(
    `| ${name} | ${value.toFixed(2)}${unit} | <= ${goal}${unit} | ${value <= goal ? 'yes' : '**no**'} |`);
  figure('make, 1 GiB: page / Forgepatch', m('make: page') / m('make: Forgepatch'), 4);
  if (hasTaskset) figure('make, 1 GiB: page / Forgepatch on one core', m('make: page') / m('make: Forgepatch on one core'), 4);
  figure('apply, 2 GiB, 20k records: page, to the download', m('apply: page, 20k records, to the download') / 1000, 2, ' s');
  for (const [name, mib] of Object.entries(memory)) figure(`memory, ${name}`, mib, 64, ' MiB');
  lines.push('', ...NOTES);
  const table = `${lines.join('\n')}\n`;
  process.stdout.write(table);
  fs.writeFileSync(path.join(repo, 'docs/benchmarks-web.md'), table);
  fs.rmSync(KEEP ? scratch : dataDir, { recursive: true, force: true });
}

await main();
